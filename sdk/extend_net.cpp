/*
 * Non-blocking TCP sockets, a pipe that wakes a sleeping poll, and the poll set that waits on
 * both. Listening and connecting resolve the address first, then open a socket of the family
 * found. The I/O calls never wait for the peer: they report WouldBlock, and the caller waits in a
 * PollSet before trying again. A connect is only started here; its outcome is read with
 * ConnectError once the socket polls writable. Descriptors travel in Fd, which is moved from owner
 * to owner.
 */
#include "sdk/extend_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kqextend {

namespace {

void SetWhy(std::string* why, const std::string& text) {
  if (why) *why = text;
}

std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// An IPv4 or IPv6 socket address for address:port, by number or by name.
bool Resolve(const std::string& address, std::uint16_t port, sockaddr_storage& out,
             socklen_t& length, std::string* why) {
  addrinfo hints{};
  // Either family is accepted, so the caller must open its socket with the family of the result.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0 || found == nullptr) {
    SetWhy(why, "cannot resolve " + address + ": " + gai_strerror(status));
    return false;
  }
  // Only the first address found is used, and it is copied out because freeaddrinfo releases the
  // whole list.
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

Fd NewSocket(int family, std::string* why) {
  Fd socket(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) SetWhy(why, ErrnoText("socket", errno));
  return socket;
}

// Turns off Nagle's delay, so small messages leave at once; a failure is ignored since the
// connection works without it.
void SetNoDelay(const Fd& socket) {
  const int on = 1;
  setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and leave the object empty.
  if (this != &other) {
    reset();
    mFd = other.release();
  }
  return *this;
}

Handle Fd::release() {
  const Handle fd = mFd;
  mFd = -1;
  return fd;
}

void Fd::reset() {
  if (mFd >= 0) ::close(static_cast<int>(mFd));
  // Forgetting the number keeps a second reset from closing an unrelated descriptor that has since
  // been given the same number.
  mFd = -1;
}

Fd ListenTcp(const std::string& address, std::uint16_t port, std::string* why) {
  sockaddr_storage where{};
  socklen_t length = 0;
  if (!Resolve(address, port, where, length, why)) return Fd();
  Fd socket = NewSocket(where.ss_family, why);
  if (!socket.valid()) return socket;
  // A restarted server must get its fixed port back while old connections linger.
  const int on = 1;
  setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
    SetWhy(why, ErrnoText("bind", errno));
    return Fd();
  }
  if (::listen(socket.get(), 16) != 0) {
    SetWhy(why, ErrnoText("listen", errno));
    return Fd();
  }
  return socket;
}

// The port actually bound, in host byte order: after ListenTcp with port 0 this is the one the
// system picked. 0 means it could not be read.
std::uint16_t LocalPort(const Fd& socket) {
  sockaddr_storage where{};
  socklen_t length = sizeof where;
  if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&where), &length) != 0) return 0;
  if (where.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&where)->sin_port);
  if (where.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&where)->sin6_port);
  return 0;
}

Fd AcceptTcp(const Fd& listener) {
  // Flags are not inherited from the listener on Linux, so they are set again here. With no
  // connection waiting, the result is an invalid Fd.
  Fd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (socket.valid()) SetNoDelay(socket);
  return socket;
}

// A valid result means connected or still connecting. Looking up a host name can block, unlike the
// connect itself.
Fd StartConnect(const std::string& address, std::uint16_t port, std::string* why) {
  sockaddr_storage where{};
  socklen_t length = 0;
  if (!Resolve(address, port, where, length, why)) return Fd();
  Fd socket = NewSocket(where.ss_family, why);
  if (!socket.valid()) return socket;
  SetNoDelay(socket);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0 &&
      errno != EINPROGRESS) {
    SetWhy(why, ErrnoText("connect", errno));
    return Fd();
  }
  return socket;
}

// Reading SO_ERROR also clears it, so keep the first answer: a second call would return 0. A 0
// before the socket polls writable does not yet mean connected.
int ConnectError(const Fd& socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Appends at most 4096 bytes per call; with more waiting, the next poll reports the socket
// readable again. Errors other than EINTR and a full wait count as Closed.
IoStatus ReadSome(const Fd& socket, std::string& into) {
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::recv(socket.get(), chunk, sizeof chunk, 0);
    if (count > 0) {
      into.append(chunk, static_cast<std::size_t>(count));
      return IoStatus::Progress;
    }
    if (count == 0) return IoStatus::Closed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Closed;
  }
}

IoStatus WriteSome(const Fd& socket, std::string& pending) {
  for (;;) {
    const ssize_t count = ::send(socket.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (count >= 0) {
      // The kernel may take only part: of 10 bytes with 4 sent, the last 6 stay in pending for the
      // next call.
      pending.erase(0, static_cast<std::size_t>(count));
      return IoStatus::Progress;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Closed;
  }
}

WakePipe::WakePipe() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  mRead = Fd(fds[0]);
  mWrite = Fd(fds[1]);
}

void WakePipe::notify() {
  const char byte = 1;
  // A full pipe already wakes the reader, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t ignored = ::write(mWrite.get(), &byte, 1);
}

void WakePipe::drain() {
  char bytes[64];
  // Empties the pipe, so many notifies collapse into one wake-up. The read end is non-blocking,
  // which is what ends the loop.
  while (::read(mRead.get(), bytes, sizeof bytes) > 0) {
  }
}

// The returned index is the entry's key for readable() and writable() after wait().
std::size_t PollSet::add(Handle fd, bool read, bool write) {
  short events = 0;
  if (read) events |= POLLIN;
  if (write) events |= POLLOUT;
  mEntries.push_back(Entry{fd, events, 0});
  return mEntries.size() - 1;
}

void PollSet::wait(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  fds.reserve(mEntries.size());
  for (const Entry& entry : mEntries) {
    fds.push_back(pollfd{static_cast<int>(entry.fd), entry.events, 0});
  }
  // A negative timeout waits without limit; others are capped at a minute, so 90000 ms becomes
  // 60000 and the caller may wake early.
  const int limit = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 60000));
  if (::poll(fds.data(), fds.size(), limit) <= 0) return;  // EINTR or time-out: callers re-check
  for (std::size_t i = 0; i < fds.size(); ++i) mEntries[i].returned = fds[i].revents;
}

bool PollSet::readable(std::size_t index) const {
  // Hang-up and errors count as readable, so that the caller's next read meets the failure instead
  // of the poll reporting it over and over.
  return (mEntries[index].returned & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool PollSet::writable(std::size_t index) const {
  return (mEntries[index].returned & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

}  // namespace kqextend
