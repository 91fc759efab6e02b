// A TCP listener on loopback that accepts connections and never answers,
// for attempts that must hang until their time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testing_support {

class SilentListener {
 public:
  SilentListener() {
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(mFd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(mFd, 16) == 0 &&
        getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      mPort = ntohs(address.sin_port);
    }
  }
  ~SilentListener() { close(mFd); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return mPort; }

 private:
  int mFd = -1;
  std::uint16_t mPort = 0;
};

}  // namespace testing_support
