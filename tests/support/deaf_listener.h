// A TCP listener whose accept queue is full, so that the kernel drops every
// further connection attempt and a client's connect neither completes nor
// fails: a server that gives no answer at all.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class DeafListener {
 public:
  DeafListener(const std::string& ipv4, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr);
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    mReady = bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             listen(mFd, 0) == 0;
    // Two waiting connections overfill a queue of length 0.
    for (int i = 0; mReady && i < 2; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      mClients.push_back(client);
    }
  }
  ~DeafListener() {
    for (const int fd : mClients) close(fd);
    close(mFd);
  }
  DeafListener(const DeafListener&) = delete;
  DeafListener& operator=(const DeafListener&) = delete;

  bool ready() const { return mReady; }

 private:
  int mFd = -1;
  bool mReady = false;
  std::vector<int> mClients;
};

}  // namespace testing_support
