// Room for every connection the billing simulator serves in one select().
#define FD_SETSIZE 1024
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "sdk/extend_net.h"

namespace kqextend {

namespace {

void SetWhy(std::string* why, const std::string& text) {
  // A null why means the caller wants no text; ExtendSession connects that way.
  if (why) *why = text;
}

std::string ErrorText(const char* what, int error) {
  return std::string(what) + ": " + std::system_category().message(error);
}

SOCKET AsSocket(Handle handle) { return static_cast<SOCKET>(handle); }

// Winsock counts its users; this library stays one for the life of the
// process, so it is never torn down under a session still running.
bool StartWinsock(std::string* why) {
  static std::once_flag once;
  static int status = 0;
  // Later calls reuse the stored status, so a failed start stays failed for the whole process.
  // WSAStartup returns its error directly; WSAGetLastError cannot be asked before a successful
  // start.
  std::call_once(once, [] {
    WSADATA data;
    status = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (status != 0) SetWhy(why, ErrorText("WSAStartup", status));
  return status == 0;
}

// An IPv4 or IPv6 socket address for address:port, by number or by name.
bool Resolve(const std::string& address, std::uint16_t port, sockaddr_storage& out,
             int& length, std::string* why) {
  addrinfo hints{};
  // Both address families are allowed, and the first result decides which one the socket gets. The
  // caller must create its socket with out.ss_family, otherwise bind or connect rejects the
  // address.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0 || found == nullptr) {
    SetWhy(why, "cannot resolve " + address + ": " + ErrorText("getaddrinfo", status));
    return false;
  }
  // Copied out because freeaddrinfo releases the list that ai_addr points into.
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  length = static_cast<int>(found->ai_addrlen);
  freeaddrinfo(found);
  return true;
}

bool MakeNonBlocking(SOCKET socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

// A non-blocking socket that child processes do not inherit.
Fd NewSocket(int family, int type, int protocol, std::string* why) {
  if (!StartWinsock(why)) return Fd();
  const SOCKET raw = WSASocketW(family, type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) {
    SetWhy(why, ErrorText("socket", WSAGetLastError()));
    return Fd();
  }
  // Owned from here on, so the early return below closes it. The error text is built before that
  // close, which could change the last error.
  Fd socket(static_cast<Handle>(raw));
  if (!MakeNonBlocking(raw)) {
    SetWhy(why, ErrorText("ioctlsocket", WSAGetLastError()));
    return Fd();
  }
  return socket;
}

// Turns off the merging of small writes, so that a short message is not held back to wait for more
// data. It is only a matter of speed, so the result is not looked at.
void SetNoDelay(const Fd& socket) {
  const BOOL on = TRUE;
  setsockopt(AsSocket(socket.get()), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
             sizeof on);
}

bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the socket and leave the object empty.
  if (this != &other) {
    reset();
    mFd = other.release();
  }
  return *this;
}

// Hands the descriptor to the caller, who must close it; this object then holds -1 and its
// destructor does nothing.
Handle Fd::release() {
  const Handle fd = mFd;
  mFd = -1;
  return fd;
}

void Fd::reset() {
  if (mFd != -1) closesocket(AsSocket(mFd));
  mFd = -1;
}

Fd ListenTcp(const std::string& address, std::uint16_t port, std::string* why) {
  sockaddr_storage where{};
  int length = 0;
  if (!StartWinsock(why) || !Resolve(address, port, where, length, why)) return Fd();
  Fd socket = NewSocket(where.ss_family, SOCK_STREAM, IPPROTO_TCP, why);
  if (!socket.valid()) return socket;
  // Windows lets a restarted server bind a port whose old connections
  // linger; SO_REUSEADDR there would let another program take the port too.
  const BOOL on = TRUE;
  setsockopt(AsSocket(socket.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
  // With port 0 the system picks the port here; LocalPort reads it back afterwards.
  if (::bind(AsSocket(socket.get()), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
    SetWhy(why, ErrorText("bind", WSAGetLastError()));
    return Fd();
  }
  if (::listen(AsSocket(socket.get()), 16) != 0) {
    SetWhy(why, ErrorText("listen", WSAGetLastError()));
    return Fd();
  }
  return socket;
}

// The port sits at a different type for each family, and in network byte order. Port 11138 is
// stored as bytes 2B 82, which a little-endian machine would read as 33323 without ntohs.
std::uint16_t LocalPort(const Fd& socket) {
  sockaddr_storage where{};
  int length = sizeof where;
  if (getsockname(AsSocket(socket.get()), reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    return 0;
  }
  if (where.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&where)->sin_port);
  if (where.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&where)->sin6_port);
  return 0;
}

Fd AcceptTcp(const Fd& listener) {
  const SOCKET raw = ::accept(AsSocket(listener.get()), nullptr, nullptr);
  // The listener is non-blocking, so an empty queue ends up here too; it is not told apart from
  // other errors.
  if (raw == INVALID_SOCKET) return Fd();
  Fd socket(static_cast<Handle>(raw));
  // The accepted socket would otherwise be inheritable and, on some
  // systems, blocking.
  SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0);
  if (!MakeNonBlocking(raw)) return Fd();
  SetNoDelay(socket);
  return socket;
}

Fd StartConnect(const std::string& address, std::uint16_t port, std::string* why) {
  sockaddr_storage where{};
  int length = 0;
  if (!StartWinsock(why) || !Resolve(address, port, where, length, why)) return Fd();
  Fd socket = NewSocket(where.ss_family, SOCK_STREAM, IPPROTO_TCP, why);
  if (!socket.valid()) return socket;
  SetNoDelay(socket);
  // A non-blocking connect normally returns an error with WSAEWOULDBLOCK, which means the attempt
  // is under way. Other errors are final and give an invalid Fd.
  if (::connect(AsSocket(socket.get()), reinterpret_cast<const sockaddr*>(&where), length) != 0 &&
      !WouldBlock(WSAGetLastError())) {
    SetWhy(why, ErrorText("connect", WSAGetLastError()));
    return Fd();
  }
  return socket;
}

int ConnectError(const Fd& socket) {
  int error = 0;
  int length = sizeof error;
  // If the query itself fails, its own error is returned, so that the caller does not take the
  // connection as standing.
  if (getsockopt(AsSocket(socket.get()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &length) != 0) {
    return WSAGetLastError();
  }
  return error;
}

// Takes at most one chunk per call. If 10000 bytes are waiting, three calls or more are needed;
// select() keeps reporting the socket readable until the rest is taken.
IoStatus ReadSome(const Fd& socket, std::string& into) {
  char chunk[4096];
  for (;;) {
    const int count = ::recv(AsSocket(socket.get()), chunk, sizeof chunk, 0);
    if (count > 0) {
      into.append(chunk, static_cast<std::size_t>(count));
      return IoStatus::Progress;
    }
    // Zero bytes means that the peer has finished sending, not that nothing is there yet; that
    // case arrives as WSAEWOULDBLOCK.
    if (count == 0) return IoStatus::Closed;
    const int error = WSAGetLastError();
    if (error == WSAEINTR) continue;
    return WouldBlock(error) ? IoStatus::WouldBlock : IoStatus::Closed;
  }
}

IoStatus WriteSome(const Fd& socket, std::string& pending) {
  for (;;) {
    // send takes an int, so the size is capped at 1048576 bytes before the cast. A pending text of
    // 2500000 bytes needs at least three calls.
    const int size = static_cast<int>(std::min<std::size_t>(pending.size(), 1 << 20));
    const int count = ::send(AsSocket(socket.get()), pending.data(), size, 0);
    if (count >= 0) {
      // send may take only part of the data; the rest stays at the front for the next call.
      pending.erase(0, static_cast<std::size_t>(count));
      return IoStatus::Progress;
    }
    const int error = WSAGetLastError();
    if (error == WSAEINTR) continue;
    return WouldBlock(error) ? IoStatus::WouldBlock : IoStatus::Closed;
  }
}

// A datagram socket on the loopback address connected to itself: select()
// waits on sockets only, and a byte sent to it makes it readable.
WakePipe::WakePipe() {
  std::string why;
  // NewSocket also starts Winsock and makes the socket non-blocking, which drain() relies on.
  mRead = NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &why);
  if (!mRead.valid()) throw std::system_error(WSAGetLastError(), std::system_category(), why);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  const SOCKET raw = AsSocket(mRead.get());
  // The order matters: bind with port 0 picks a free port, getsockname writes that port into self,
  // and connect then aims the socket at itself. Once connected, it also takes datagrams from its
  // own address only.
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&self), length) != 0 ||
      getsockname(raw, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      ::connect(raw, reinterpret_cast<const sockaddr*>(&self), length) != 0) {
    throw std::system_error(WSAGetLastError(), std::system_category(), "wake socket");
  }
}

void WakePipe::notify() {
  const char byte = 1;
  // A full buffer already wakes the reader, so a failed send loses nothing.
  ::send(AsSocket(mRead.get()), &byte, 1, 0);
}

void WakePipe::drain() {
  char bytes[64];
  // Reads until nothing is left, so that several notify() calls cost one wake-up. The loop ends
  // because the socket is non-blocking: recv fails once it is empty.
  while (::recv(AsSocket(mRead.get()), bytes, sizeof bytes, 0) > 0) {
  }
}

namespace {
// Bits for Entry::events (want) and Entry::returned (got), private to this implementation because
// select() has no event flags of its own.
constexpr short kWantRead = 1;
constexpr short kWantWrite = 2;
constexpr short kGotRead = 1;
constexpr short kGotWrite = 2;
constexpr short kGotError = 4;
}  // namespace

std::size_t PollSet::add(Handle fd, bool read, bool write) {
  short events = 0;
  if (read) events |= kWantRead;
  if (write) events |= kWantWrite;
  // Entries are only appended, so an index stays good for the life of the set. With returned at 0,
  // an entry counts as neither readable nor writable until a wait reports it.
  mEntries.push_back(Entry{fd, events, 0});
  return mEntries.size() - 1;
}

// select() rather than WSAPoll, which does not report a failed connect on
// every Windows version; a failed connect shows in the error set.
void PollSet::wait(std::chrono::milliseconds timeout) {
  // select() overwrites the sets with its result, so they are built anew for each wait.
  fd_set reads, writes, errors;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  FD_ZERO(&errors);
  for (const Entry& entry : mEntries) {
    const SOCKET socket = AsSocket(entry.fd);
    if (entry.events & kWantRead) FD_SET(socket, &reads);
    if (entry.events & kWantWrite) FD_SET(socket, &writes);
    // Watched for each entry, even one that asked for neither reading nor writing, since a failed
    // connect is reported only here.
    FD_SET(socket, &errors);
  }
  // One wait lasts a minute at most, also for a negative time-out, so wait() may return early with
  // no event. A time-out of 1500 ms becomes 1 second and 500000 microseconds.
  const long long limit = timeout.count() < 0 ? 60000 : std::min<long long>(timeout.count(), 60000);
  timeval wait{static_cast<long>(limit / 1000), static_cast<long>((limit % 1000) * 1000)};
  if (::select(0, &reads, &writes, &errors, &wait) <= 0) return;  // time-out: callers re-check
  for (Entry& entry : mEntries) {
    const SOCKET socket = AsSocket(entry.fd);
    entry.returned = 0;
    if (FD_ISSET(socket, &reads)) entry.returned |= kGotRead;
    if (FD_ISSET(socket, &writes)) entry.returned |= kGotWrite;
    if (FD_ISSET(socket, &errors)) entry.returned |= kGotError;
  }
}

bool PollSet::readable(std::size_t index) const {
  return (mEntries[index].returned & (kGotRead | kGotError)) != 0;
}

// An error counts as writable as well, so a caller waiting for a connect to settle also wakes when
// it fails.
bool PollSet::writable(std::size_t index) const {
  return (mEntries[index].returned & (kGotWrite | kGotError)) != 0;
}

}  // namespace kqextend
