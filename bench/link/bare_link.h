// A bare websocketpp server and client on loopback, without logging or any
// work per message: the yardstick for the service's link. websocketpp stays
// inside bare_link.cpp, its headers being heavy.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

class BareLinkPair final {
 public:
  // Listens on a free loopback port, connects the client and waits until the
  // connection is open; throws std::runtime_error when that fails.
  BareLinkPair();
  // Closes the connection and joins both I/O threads.
  ~BareLinkPair();
  BareLinkPair(const BareLinkPair&) = delete;
  BareLinkPair& operator=(const BareLinkPair&) = delete;

  // Queues text count times at the server while the client is held at its
  // first message, then lets the client go and returns the time it takes to
  // receive them all.
  std::chrono::nanoseconds drainToClient(const std::string& text, std::size_t count);
  // Sends text count times from the calling thread, as the service's
  // watchdog does, and returns the time until the server has received the
  // last one.
  // Both throw std::runtime_error when a send fails or the messages do not
  // all arrive within a minute.
  std::chrono::nanoseconds sendToServer(const std::string& text, std::size_t count);

 private:
  class Impl;
  std::unique_ptr<Impl> mImpl;
};
