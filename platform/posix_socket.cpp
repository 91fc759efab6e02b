#include <fcntl.h>
#include <sys/socket.h>

#include "platform/platform.h"

namespace platform {

bool AllowAddressReuse(int socket) {
  const int yes = 1;
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0;
}

UniqueFd HoldSocket(int socket) { return UniqueFd(fcntl(socket, F_DUPFD_CLOEXEC, 0)); }

void CutSocket(int socket) {
  // A socket still connecting is reset by this too, which wakes its poll.
  // ENOTCONN means its connect already failed: nothing left to cut.
  if (socket >= 0) shutdown(socket, SHUT_RDWR);
}

}  // namespace platform
