// No service manager to hand the program to: the systemd unit (or any
// supervisor) runs the program as it is and stops it with SIGTERM.
#include "platform/service.h"

namespace platform {

ServiceRun RunUnderServiceManager(const std::string&, const ServiceBody&) {
  ServiceRun run;
  run.why = "there is no service manager to run under here: start the program without "
            "--service (the systemd unit does)";
  return run;
}

}  // namespace platform
