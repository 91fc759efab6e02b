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
// be refused) can bind address:port now.
inline bool CanBindTcp(const std::string& address, std::uint16_t port) {
  const RawSocket socket = NewStreamSocket();
  if (socket == kNoRawSocket) return false;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  const bool bound = bind(socket, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  CloseSocket(socket);
  return bound;
}

// A random 127.a.b.c (a ≥ 1, so never the 127.0.0.x addresses fixed in
// older runs and the demo) on which every port of `ports` is free. Any
// thread; throws std::runtime_error when none is found in 100 tries.
inline std::string FreeLoopbackAddress(const std::vector<std::uint16_t>& ports) {
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> middle(1, 254), last(2, 254);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string address = "127." + std::to_string(middle(random)) + "." +
                                std::to_string(middle(random)) + "." +
                                std::to_string(last(random));
    bool free = true;
    for (const std::uint16_t port : ports) free = free && CanBindTcp(address, port);
    if (free) return address;
  }
  throw std::runtime_error("no loopback address with the ports free");
}

}  // namespace testing_support
