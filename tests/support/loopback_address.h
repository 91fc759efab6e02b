// A loopback address of this run's own, for peers that must listen on a
// port the product fixes (the SDK's 11138, Pubwin's default 11015): the
// whole of 127.0.0.0/8 is loopback, so a random address of it on which
// those ports are free cannot meet another test program or the demo on the
// same machine. Where a port can be chosen, ask the system for port 0.
#pragma once

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_socket.h"

namespace testing_support {

// True when a plain socket (no sharing options, as a second listener would
// be refused) can bind address:port now. asServer: with SO_REUSEADDR on
// POSIX, as a server binds, so that the connections of an earlier server
// that linger there do not count.
inline bool CanBindTcp(const std::string& address, std::uint16_t port, bool asServer = false) {
  const RawSocket socket = NewStreamSocket();
  if (socket == kNoRawSocket) return false;
#ifdef _WIN32
  (void)asServer;  // there SO_REUSEADDR would take a port even from a listener
#else
  const int on = 1;
  if (asServer) setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  const bool bound = bind(socket, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  CloseSocket(socket);
  return bound;
}

inline int RandomOctet(int from) {
  thread_local std::mt19937 random(std::random_device{}());
  return std::uniform_int_distribution<int>(from, 254)(random);
}

// A random 127.a.b.c (a ≥ 1, so never the 127.0.0.x addresses of the demo)
// on which every port of `ports` is free. Any thread; throws
// std::runtime_error when none is found in 100 tries.
inline std::string FreeLoopbackAddress(const std::vector<std::uint16_t>& ports) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string address = "127." + std::to_string(RandomOctet(1)) + "." +
                                std::to_string(RandomOctet(1)) + "." +
                                std::to_string(RandomOctet(2));
    bool free = true;
    for (const std::uint16_t port : ports) free = free && CanBindTcp(address, port);
    if (free) return address;
  }
  throw std::runtime_error("no loopback address with the ports free");
}

// "127.a.b." of a random 127.a.b.0/24 (a ≥ 1) whose hosts 1 to `hosts` all
// have `port` free, for a program whose tests each want an address of their
// own. As FreeLoopbackAddress.
inline std::string FreeLoopbackNetwork(std::uint16_t port, int hosts) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string network =
        "127." + std::to_string(RandomOctet(1)) + "." + std::to_string(RandomOctet(1)) + ".";
    bool free = true;
    for (int host = 1; free && host <= hosts; ++host) {
      free = CanBindTcp(network + std::to_string(host), port);
    }
    if (free) return network;
  }
  throw std::runtime_error("no loopback network with the port free");
}

}  // namespace testing_support
