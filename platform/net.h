// Addresses and interfaces of this machine's network: dotted IPv4 text
// (ipv4_text.cpp) and the interface list the local-address lookup reads
// (posix_net.cpp, windows_net.cpp). Any thread; failures give nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Dotted IPv4 text to a 32-bit address in network byte order; nothing when
// the text is not a dotted IPv4 address (host names are not resolved).
std::optional<std::uint32_t> ParseIpv4(const std::string& text);
// A 32-bit address in network byte order as dotted text.
std::string FormatIpv4(std::uint32_t address);

// One network interface as the local-address lookup sees it.
struct InterfaceInfo {
  std::string name;
  bool up = false;        // administratively up and carrier present
  bool loopback = false;
  bool ethernet = false;  // link type Ethernet
  bool wireless = false;
  std::string ipv4;       // first IPv4 address, dotted; empty when none
};
// Interfaces in kernel order (the adapter query's order on Windows); empty
// when the query fails.
std::vector<InterfaceInfo> ListInterfaces();

}  // namespace platform
