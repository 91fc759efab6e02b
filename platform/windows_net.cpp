// Network interface listing for the local-address lookup, through the IP
// Helper adapter query.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/net.h"
#include "platform/windows_text.h"

namespace platform {
namespace {

std::string Narrow(const wchar_t* text) {
  return text == nullptr ? std::string() : WideToUtf8(text);
}

std::string FirstIpv4(const IP_ADAPTER_UNICAST_ADDRESS* address) {
  for (; address != nullptr; address = address->Next) {
    const sockaddr* socketAddress = address->Address.lpSockaddr;
    if (socketAddress == nullptr || socketAddress->sa_family != AF_INET) continue;
    return FormatIpv4(reinterpret_cast<const sockaddr_in*>(socketAddress)->sin_addr.s_addr);
  }
  return {};
}

// The adapters of family IPv4 without anycast, multicast and DNS-server
// entries; empty when the query fails.
std::vector<unsigned char> QueryAdapters() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 0;
  if (GetAdaptersAddresses(AF_INET, kFlags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) {
    return {};
  }
  // The list can grow between the two calls: ask again with its new size.
  for (int round = 0; round < 4; ++round) {
    std::vector<unsigned char> buffer(size);
    auto* head = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    const ULONG result = GetAdaptersAddresses(AF_INET, kFlags, nullptr, head, &size);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_BUFFER_OVERFLOW) return {};
  }
  return {};
}

}  // namespace

std::vector<InterfaceInfo> ListInterfaces() {
  std::vector<unsigned char> buffer = QueryAdapters();
  std::vector<InterfaceInfo> list;
  if (buffer.empty()) return list;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    InterfaceInfo info;
    info.name = Narrow(adapter->FriendlyName);
    info.up = adapter->OperStatus == IfOperStatusUp;
    info.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    info.ethernet = adapter->IfType == IF_TYPE_ETHERNET_CSMACD;
    info.wireless = adapter->IfType == IF_TYPE_IEEE80211;
    info.ipv4 = FirstIpv4(adapter->FirstUnicastAddress);
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace platform
