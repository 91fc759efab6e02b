// Winsock counterparts of the socket helpers. Windows has no SIGPIPE: a
// write to a cut socket fails with an error, so the guard has nothing to do.
#include <winsock2.h>

#include "platform/socket.h"
#include "platform/unique_owner.h"

namespace platform {

void SocketTraits::close(SocketHandle socket) { closesocket(static_cast<SOCKET>(socket)); }

bool AllowAddressReuse(SocketHandle socket) {
  const BOOL yes = TRUE;
  return setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                    reinterpret_cast<const char*>(&yes), sizeof yes) == 0;
}

UniqueSocket HoldSocket(SocketHandle socket) {
  if (socket == kNoSocket) return UniqueSocket();
  // A duplicate for this very process: a handle of its own to the same
  // socket, which stays valid after the owner closed its handle.
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(static_cast<SOCKET>(socket), GetCurrentProcessId(), &info) != 0) {
    return UniqueSocket();
  }
  const SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info,
                                 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return copy == INVALID_SOCKET ? UniqueSocket() : UniqueSocket(static_cast<SocketHandle>(copy));
}

void CutSocket(SocketHandle socket) {
  // WSAENOTCONN: not connected yet (a connect in progress goes on to its
  // end), or its connect failed already.
  if (socket != kNoSocket) shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

BrokenPipeGuard::BrokenPipeGuard() = default;

BrokenPipeGuard::~BrokenPipeGuard() = default;

}  // namespace platform
