#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/socket.h"
#include "platform/unique_owner.h"

namespace platform {

void SocketTraits::close(SocketHandle socket) {
  if (socket >= 0) ::close(socket);
}

bool AllowAddressReuse(SocketHandle socket) {
  const int yes = 1;
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0;
}

UniqueSocket HoldSocket(SocketHandle socket) {
  return UniqueSocket(fcntl(socket, F_DUPFD_CLOEXEC, 0));
}

void CutSocket(SocketHandle socket) {
  // A socket still connecting is reset, which wakes its poll. ENOTCONN: not
  // connecting yet, or its connect failed already.
  if (socket >= 0) shutdown(socket, SHUT_RDWR);
}

namespace {

sigset_t BrokenPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

BrokenPipeGuard::BrokenPipeGuard() {
  const sigset_t pipe = BrokenPipe();
  sigset_t pending;
  mWasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  mWasBlocked = sigismember(&before, SIGPIPE) == 1;
}

BrokenPipeGuard::~BrokenPipeGuard() {
  const sigset_t pipe = BrokenPipe();
  if (!mWasPending) {
    // A SIGPIPE of a write goes to the writing thread: this one, blocked.
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) == -1 && errno == EINTR) {
    }
  }
  if (!mWasBlocked) pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

}  // namespace platform
