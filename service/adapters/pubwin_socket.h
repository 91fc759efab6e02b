// One TCP connection to the Pubwin billing server, used synchronously with a
// time-out on every operation. It keeps asio out of the headers that include
// it.
//
// Threads: one thread at a time (the adapter's start, close and poll never
// overlap). Failures are returned as the system's error number (errno on
// Linux, the socket error number on Windows); kTimedOut when the time-out
// passed, kConnectionReset when the peer closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class PubwinSocket final {
 public:
  struct Transfer {
    std::size_t bytes = 0;
    int error = 0;  // 0: bytes were moved
  };

  // The system's numbers for the failures this class names.
  static const int kTimedOut;
  static const int kConnectionReset;
  static const int kInvalidArgument;

  PubwinSocket();
  ~PubwinSocket();  // closes
  PubwinSocket(const PubwinSocket&) = delete;
  PubwinSocket& operator=(const PubwinSocket&) = delete;

  // Closes any previous connection, then connects to a literal IPv6 or IPv4
  // address (host names are not resolved). 0 when connected;
  // kInvalidArgument for an address that is neither.
  int connect(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout);
  bool isOpen() const;
  // At least one byte, or an error. A failed transfer leaves the socket open;
  // the caller decides to close it.
  Transfer writeSome(const char* data, std::size_t size, std::chrono::milliseconds timeout);
  Transfer readSome(char* data, std::size_t size, std::chrono::milliseconds timeout);
  // Shuts the connection down both ways and closes it; nothing when closed.
  void close();

 private:
  class Impl;
  std::unique_ptr<Impl> mImpl;
};
