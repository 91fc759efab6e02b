// Host address helpers.
#pragma once

#include <string>
#include <vector>

#include "platform/net.h"

// Normalises dotted IPv4 text ("192.168.001.010" gives "192.168.1.10").
// Not four parts: logs "IpFormat IP error: ..." and returns an empty text.
// A part that is not a number or does not fit 32 bits throws
// std::invalid_argument or std::out_of_range.
std::string IpFormat(const std::string& text);

// IPv4 of the first wired adapter that is up, in the order listed; empty when none.
std::string SelectWiredIpv4(const std::vector<platform::InterfaceInfo>& interfaces);
std::string GetLocalIpv4();
