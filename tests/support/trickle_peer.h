// A TCP server on loopback that answers every connection with a text one
// byte at a time, gap apart, and then repeats its last byte for as long as
// the connection lasts: a peer that never stays silent long enough for a
// read time-out, and never finishes. One thread of its own, from
// construction to destruction; it serves one connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace testing_support {

class TricklePeer final {
 public:
  TricklePeer(std::string text, std::chrono::milliseconds gap) : mText(std::move(text)), mGap(gap) {
    mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(mListener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(mListener, 4) == 0 &&
        getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      mPort = ntohs(address.sin_port);
    }
    if (pipe(mStop) == 0) mThread = std::thread([this] { serve(); });
  }
  ~TricklePeer() {
    if (mThread.joinable()) {
      [[maybe_unused]] const ssize_t written = write(mStop[1], "x", 1);
      mThread.join();
      close(mStop[0]);
      close(mStop[1]);
    }
    close(mListener);
  }
  TricklePeer(const TricklePeer&) = delete;
  TricklePeer& operator=(const TricklePeer&) = delete;

  std::uint16_t port() const { return mPort; }
  // Connections that ended, from the client's side, while being trickled to.
  int endedByClient() const { return mEndedByClient.load(); }

 private:
  // Waits for fd to become readable or for the stop; false at the stop.
  bool waitFor(int fd, std::chrono::milliseconds timeout, bool* ready) {
    pollfd fds[2] = {{mStop[0], POLLIN, 0}, {fd, POLLIN, 0}};
    poll(fds, 2, static_cast<int>(timeout.count()));
    if (fds[0].revents != 0) return false;
    *ready = fds[1].revents != 0;
    return true;
  }

  void serve() {
    for (;;) {
      bool ready = false;
      if (!waitFor(mListener, std::chrono::milliseconds(-1), &ready)) return;
      const int connection = accept(mListener, nullptr, nullptr);
      if (connection < 0) continue;
      const bool stopped = !trickle(connection);
      close(connection);
      if (stopped) return;
    }
  }

  // False at the stop; true when the client ended the connection.
  bool trickle(int connection) {
    for (std::size_t sent = 0;; ++sent) {
      const char byte = mText[std::min(sent, mText.size() - 1)];
      if (send(connection, &byte, 1, MSG_NOSIGNAL) != 1) break;
      bool readable = false;
      if (!waitFor(connection, mGap, &readable)) return false;
      char scratch[512];
      if (readable && recv(connection, scratch, sizeof scratch, 0) <= 0) break;
    }
    ++mEndedByClient;
    return true;
  }

  const std::string mText;
  const std::chrono::milliseconds mGap;
  int mListener = -1;
  int mStop[2] = {-1, -1};
  std::uint16_t mPort = 0;
  std::atomic<int> mEndedByClient{0};
  std::thread mThread;
};

}  // namespace testing_support
