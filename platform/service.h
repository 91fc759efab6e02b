// Running the program under the system's service manager (Windows' Service
// Control Manager). The program's body runs as it does in a console; what
// differs is who asks it to stop and who hears how far its start and stop
// have come. POSIX has no such manager: there the systemd unit runs the
// program as it is, and RunUnderServiceManager refuses.
#pragma once

#include <functional>
#include <string>

namespace platform {

// What the body of a service sees of the manager. Any thread.
class ServiceControl {
 public:
  // True once the manager asked for a stop (stop, shutdown or pre-shutdown).
  virtual bool stopRequested() const = 0;
  // The start is complete: the manager then reports the service running and
  // lets stop, shutdown and pre-shutdown requests through.
  virtual void reportRunning() = 0;

 protected:
  ~ServiceControl() = default;
};

// The body returns the program's exit code; 0 is a clean end.
using ServiceBody = std::function<int(ServiceControl& control)>;

// How RunUnderServiceManager ended.
struct ServiceRun {
  bool ran = false;  // the manager started the body; false: not started by one
  int code = -1;     // the body's exit code when it ran
  std::string why;   // why it did not run
};

// Hands the main thread to the service manager, which runs body on a thread
// of its own as the service `name` (the manager's own name for it wins).
// While body starts, the manager hears "start pending" with a wait hint and
// a checkpoint that moves every second; after reportRunning "running"; from
// a stop request until body returns "stop pending" in the same way; then
// "stopped" with exit status 0 for code 0, else the service-specific code.
// Returns once the service has stopped. Main thread, once per process.
// Not run (ran false, why set): the process was not started by the service
// manager, or there is none (POSIX).
ServiceRun RunUnderServiceManager(const std::string& name, const ServiceBody& body);

}  // namespace platform
