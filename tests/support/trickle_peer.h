// A TCP server on loopback that answers every connection with a text one
// byte at a time, gap apart, and then repeats its last byte for as long as
// the connection lasts: a peer that never stays silent long enough for a
// read time-out, and never finishes. One thread of its own, from
// construction to destruction; it serves one connection at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/support/test_socket.h"

namespace testing_support {

class TricklePeer final {
 public:
  TricklePeer(std::string text, std::chrono::milliseconds gap) : mText(std::move(text)), mGap(gap) {
    mPort = ListenOnLoopback(mListener);
    // The stop is a connection to a second listener of our own: sockets are
    // all that every system's poll waits on.
    mStopPort = ListenOnLoopback(mStopListener);
    if (mPort != 0 && mStopPort != 0) mThread = std::thread([this] { serve(); });
  }
  ~TricklePeer() {
    if (mThread.joinable()) {
      const RawSocket stop = NewStreamSocket();
      sockaddr_in address = Loopback(mStopPort);
      connect(stop, reinterpret_cast<sockaddr*>(&address), sizeof address);
      mThread.join();
      CloseSocket(stop);
    }
    CloseSocket(mStopListener);
    CloseSocket(mListener);
  }
  TricklePeer(const TricklePeer&) = delete;
  TricklePeer& operator=(const TricklePeer&) = delete;

  std::uint16_t port() const { return mPort; }
  // Connections that ended, from the client's side, while being trickled to.
  int endedByClient() const { return mEndedByClient.load(); }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  // A listener on a free loopback port; 0 when none could be made.
  static std::uint16_t ListenOnLoopback(RawSocket& listener) {
    listener = NewStreamSocket();
    sockaddr_in address = Loopback(0);
    SocketLength length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return 0;
    }
    return ntohs(address.sin_port);
  }

  // Waits for socket to become readable or for the stop; false at the stop.
  bool waitFor(RawSocket socket, std::chrono::milliseconds timeout, bool* ready) {
    PollEntry entries[2] = {};
    entries[0].fd = mStopListener;
    entries[0].events = POLLIN;
    entries[1].fd = socket;
    entries[1].events = POLLIN;
    PollSockets(entries, 2, static_cast<int>(timeout.count()));
    if (entries[0].revents != 0) return false;
    *ready = entries[1].revents != 0;
    return true;
  }

  void serve() {
    for (;;) {
      bool ready = false;
      if (!waitFor(mListener, std::chrono::milliseconds(-1), &ready)) return;
      const RawSocket connection = accept(mListener, nullptr, nullptr);
      if (connection == kNoRawSocket) continue;
      const bool stopped = !trickle(connection);
      CloseSocket(connection);
      if (stopped) return;
    }
  }

  // False at the stop; true when the client ended the connection.
  bool trickle(RawSocket connection) {
    for (std::size_t sent = 0;; ++sent) {
      const char byte = mText[std::min(sent, mText.size() - 1)];
      if (send(connection, &byte, 1, kNoSignal) != 1) break;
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
  RawSocket mListener = kNoRawSocket;
  RawSocket mStopListener = kNoRawSocket;
  std::uint16_t mPort = 0;
  std::uint16_t mStopPort = 0;
  std::atomic<int> mEndedByClient{0};
  std::thread mThread;
};

}  // namespace testing_support
