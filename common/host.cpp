#include "common/host.h"

#include "base/codec.h"
#include "common/logger.h"
#include "platform/net.h"

std::string IpFormat(const std::string& text) {
  const std::vector<std::string> parts = SplitString(text, '.');
  if (parts.size() != 4) {
    LogMessage(Error, "IpFormat IP error: {}.", text);
    return {};
  }
  std::string result;
  for (const auto& part : parts) {
    if (!result.empty()) result += '.';
    // Passing through int turns "001" into 1; base 10 keeps "010" at ten, not octal eight.
    result += std::to_string(std::stoi(part, nullptr, 10));
  }
  return result;
}

std::string SelectWiredIpv4(const std::vector<platform::InterfaceInfo>& interfaces) {
  for (const auto& info : interfaces) {
    // An adapter without an IPv4 address is passed over, so a later one can still match.
    if (info.up && info.ethernet && !info.wireless && !info.loopback && !info.ipv4.empty()) {
      return info.ipv4;
    }
  }
  return {};
}

std::string GetLocalIpv4() { return SelectWiredIpv4(platform::ListInterfaces()); }
