// Socket options and cutting a socket from another thread, for the few
// translation units that own raw sockets (posix_socket.cpp,
// windows_socket.cpp). The owner UniqueSocket lives in unique_owner.h.
#pragma once

#include "platform/unique_owner.h"

namespace platform {

// Lets a listening socket bind a port that still has connections in
// TIME_WAIT (SO_REUSEADDR) and nothing more: no port sharing with other
// processes. Windows' SO_REUSEADDR would let anyone take the port; there it
// sets SO_EXCLUSIVEADDRUSE, under which a port with only TIME_WAIT
// connections left can be bound again anyway. False when the option cannot
// be set.
bool AllowAddressReuse(SocketHandle socket);

// A second handle of a socket, through which another thread can cut it
// while its owner waits in a connect, a handshake or a read. It names the
// same socket even after the owner's handle was closed and its number
// reused, so a cut never reaches a stranger (on Windows a duplicate of the
// socket made for this process). Invalid when the system has no handle to
// spare.
UniqueSocket HoldSocket(SocketHandle socket);
// Shuts a socket down in both directions, through a hold or the owner's own
// handle: a connect in progress fails at once (not on Windows, where
// Winsock lets it run to its own end), reads see the end of the
// stream, writes fail with EPIPE (see BrokenPipeGuard). A socket not yet
// connecting can still connect afterwards (its poll then reports a hang-up
// at once, but a blocking write waits for the connect): cut it again once
// its connect runs. Any thread; nothing for an invalid handle.
void CutSocket(SocketHandle socket);

// Keeps SIGPIPE away from the calling thread while it lives, whatever the
// process does with the signal: a write to a cut or closed socket then only
// fails. For code that writes to sockets without asking so itself (the TLS
// library). Windows has no such signal: there it does nothing. Lives and
// dies on one thread; not copyable.
class BrokenPipeGuard final {
 public:
  BrokenPipeGuard();
  ~BrokenPipeGuard();  // takes back a SIGPIPE that our writes raised
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

 private:
  bool mWasPending = false;  // one was waiting already: not ours to take
  bool mWasBlocked = false;
};

}  // namespace platform
