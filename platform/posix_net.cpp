// Network interface listing for the local-address lookup.
#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>

namespace platform {
namespace {

// Builds one record per network interface from the getifaddrs list, which can name the same
// interface several times, once for each address. FindOrAdd merges those entries by name, and the
// link type and wireless flag are then read from /sys once per interface.
int LinkType(const std::string& name) {
  std::ifstream file("/sys/class/net/" + name + "/type");
  // Stays -1 when the file cannot be opened, which matches no link type tested here.
  int type = -1;
  file >> type;
  return type;
}

bool IsWireless(const std::string& name) {
  std::error_code error;
  return std::filesystem::exists("/sys/class/net/" + name + "/wireless", error);
}

InterfaceInfo& FindOrAdd(std::vector<InterfaceInfo>& list, const std::string& name) {
  for (auto& info : list) {
    if (info.name == name) return info;
  }
  InterfaceInfo info;
  info.name = name;
  return list.emplace_back(std::move(info));
}

}  // namespace

std::vector<InterfaceInfo> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {};
  std::vector<InterfaceInfo> list;
  for (ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    // The reference is good only until the next FindOrAdd, which may grow the vector and move its
    // elements.
    InterfaceInfo& info = FindOrAdd(list, entry->ifa_name);
    info.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    info.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // The first IPv4 address found is kept; later ones are ignored.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && info.ipv4.empty()) {
      char text[INET_ADDRSTRLEN] = {};
      auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
      if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) info.ipv4 = text;
    }
  }
  freeifaddrs(head);
  for (auto& info : list) {
    // The two flags are set independently, so a wireless interface can count as ethernet too.
    info.ethernet = LinkType(info.name) == ARPHRD_ETHER;
    info.wireless = IsWireless(info.name);
  }
  return list;
}

}  // namespace platform
