// The few BSD socket calls the tests' own peers use, under one set of names
// on POSIX and on Windows (Winsock, started on first use).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testing_support {

#ifdef _WIN32
using RawSocket = SOCKET;
using SocketLength = int;
using PollEntry = WSAPOLLFD;
inline constexpr RawSocket kNoRawSocket = INVALID_SOCKET;
inline constexpr int kNoSignal = 0;  // Winsock raises no signal on a broken connection

inline bool StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
// A stream socket that child processes do not inherit.
inline RawSocket NewStreamSocket() {
  if (!StartSockets()) return kNoRawSocket;
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
inline void SetNonBlocking(RawSocket socket) {
  u_long on = 1;
  ioctlsocket(socket, FIONBIO, &on);
}
inline void CloseSocket(RawSocket socket) {
  if (socket != kNoRawSocket) closesocket(socket);
}
inline int PollSockets(PollEntry* entries, unsigned count, int timeoutMs) {
  return WSAPoll(entries, count, timeoutMs);
}
#else
using RawSocket = int;
using SocketLength = socklen_t;
using PollEntry = pollfd;
inline constexpr RawSocket kNoRawSocket = -1;
inline constexpr int kNoSignal = MSG_NOSIGNAL;

inline RawSocket NewStreamSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void SetNonBlocking(RawSocket socket) {
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
}
inline void CloseSocket(RawSocket socket) {
  if (socket != kNoRawSocket) close(socket);
}
inline int PollSockets(PollEntry* entries, unsigned count, int timeoutMs) {
  return poll(entries, count, timeoutMs);
}
#endif

}  // namespace testing_support
