// A TCP listener whose accept queue is full, so that the kernel drops every
// further connection attempt and a client's connect neither completes nor
// fails: a server that gives no answer at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_socket.h"

namespace testing_support {

class DeafListener {
 public:
  // Port 0: one the system picks, port() tells which.
  explicit DeafListener(const std::string& ipv4 = "127.0.0.1", std::uint16_t port = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr);
    mSocket = NewStreamSocket();
    const int on = 1;
    setsockopt(mSocket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    SocketLength length = sizeof address;
    mReady = bind(mSocket, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
             listen(mSocket, 0) == 0 &&
             getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    mPort = ntohs(address.sin_port);
    // Two waiting connections overfill a queue of length 0.
    for (int i = 0; mReady && i < 2; ++i) {
      const RawSocket client = NewStreamSocket();
      SetNonBlocking(client);
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      mClients.push_back(client);
    }
  }
  ~DeafListener() {
    for (const RawSocket client : mClients) CloseSocket(client);
    CloseSocket(mSocket);
  }
  DeafListener(const DeafListener&) = delete;
  DeafListener& operator=(const DeafListener&) = delete;

  bool ready() const { return mReady; }
  std::uint16_t port() const { return mPort; }

 private:
  RawSocket mSocket = kNoRawSocket;
  bool mReady = false;
  std::uint16_t mPort = 0;
  std::vector<RawSocket> mClients;
};

}  // namespace testing_support
