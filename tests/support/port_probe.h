// Binds a listening socket the way another program sharing a port would
// (SO_REUSEADDR, and SO_REUSEPORT where the system has it), to show whether
// a port is open to such sharing.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/test_socket.h"

namespace testing_support {

// True when a socket with the sharing options could bind and listen on
// address:port.
inline bool CanShareListeningPort(const std::string& address, std::uint16_t port) {
  const RawSocket socket = NewStreamSocket();
  if (socket == kNoRawSocket) return false;
  const int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
#ifdef SO_REUSEPORT
  setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  const bool bound =
      bind(socket, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && listen(socket, 1) == 0;
  CloseSocket(socket);
  return bound;
}

}  // namespace testing_support
