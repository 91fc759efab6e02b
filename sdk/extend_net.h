// Thin socket wrappers shared by the SDK stand-in library and the billing
// simulator, so that the socket calls of both sit in one file per system
// (extend_net.cpp for POSIX, extend_net_windows.cpp for Windows). Every
// socket is non-blocking and not inherited by child processes; no call
// raises SIGPIPE.
// Nothing here is shared between threads: each object belongs to the thread
// that uses it, except WakePipe::notify, which any thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kqextend {

// A descriptor on POSIX, a SOCKET on Windows; -1 is none on both.
using Handle = std::intptr_t;

// Owns one socket (or pipe) descriptor and closes it.
class Fd final {
 public:
  Fd() = default;
  explicit Fd(Handle fd) : mFd(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : mFd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  Handle get() const { return mFd; }
  bool valid() const { return mFd != -1; }
  Handle release();
  void reset();

 private:
  Handle mFd = -1;
};

// A listening TCP socket on address:port (port 0: any free port). Invalid,
// with the reason in *why, when the address does not parse or bind fails.
Fd ListenTcp(const std::string& address, std::uint16_t port, std::string* why);
// The local port of a bound socket; 0 on failure.
std::uint16_t LocalPort(const Fd& socket);
// The next waiting connection; invalid when none waits.
Fd AcceptTcp(const Fd& listener);

// Starts a TCP connection. The socket turns writable once the attempt has
// settled; ConnectError then tells the outcome. Invalid, with the reason in
// *why, when the address does not resolve or the attempt fails at once.
Fd StartConnect(const std::string& address, std::uint16_t port, std::string* why);
// 0 when the connection stands, otherwise the system's error number of the failure.
int ConnectError(const Fd& socket);

enum class IoStatus { Progress, WouldBlock, Closed };
// Appends what is available to into. Closed: end of stream or an error.
IoStatus ReadSome(const Fd& socket, std::string& into);
// Writes from the front of pending and erases what was written.
IoStatus WriteSome(const Fd& socket, std::string& pending);

// Lets another thread interrupt a PollSet::wait: a pipe on POSIX, a
// loopback datagram socket sending to itself on Windows.
class WakePipe final {
 public:
  WakePipe();  // throws std::system_error when no pipe can be made
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  Handle readFd() const { return mRead.get(); }
  void notify();  // any thread
  void drain();   // the waiting thread, after readFd turned readable

 private:
  Fd mRead;
  Fd mWrite;
};

// One poll() (select() on Windows) over a few descriptors.
class PollSet final {
 public:
  // Returns the index for readable()/writable().
  std::size_t add(Handle fd, bool read, bool write);
  // Waits until an event or the time-out; negative: no limit.
  void wait(std::chrono::milliseconds timeout);
  // Hang-ups and errors count as readable, so that the next read reports them.
  bool readable(std::size_t index) const;
  bool writable(std::size_t index) const;

 private:
  struct Entry {
    Handle fd;
    short events;
    short returned;
  };
  std::vector<Entry> mEntries;
};

}  // namespace kqextend
