#include <sys/socket.h>

#include "platform/platform.h"

namespace platform {

bool AllowAddressReuse(int socket) {
  const int yes = 1;
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0;
}

}  // namespace platform
