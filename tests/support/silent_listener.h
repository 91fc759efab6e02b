// A TCP listener on loopback that accepts connections and never answers,
// for attempts that must hang until their time-out.
#pragma once

#include <cstdint>

#include "tests/support/test_socket.h"

namespace testing_support {

class SilentListener {
 public:
  SilentListener() {
    mSocket = NewStreamSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocketLength length = sizeof address;
    if (bind(mSocket, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(mSocket, 16) == 0 &&
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      mPort = ntohs(address.sin_port);
    }
  }
  ~SilentListener() { CloseSocket(mSocket); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return mPort; }

 private:
  RawSocket mSocket = kNoRawSocket;
  std::uint16_t mPort = 0;
};

}  // namespace testing_support
