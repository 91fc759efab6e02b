// The program as a service of the Service Control Manager. The main thread
// waits in the control dispatcher; the manager runs ServiceMain on a thread
// of its own and its control handler on the dispatcher's.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/service.h"
#include "platform/windows_text.h"

namespace platform {
namespace {

// A pending start or stop moves its checkpoint every second; the manager
// counts the service hung when none moves for this long.
constexpr DWORD kWaitHintMs = 10000;
constexpr std::chrono::seconds kCheckpointPeriod{1};
// What a pending state may take in all before its checkpoint stops moving,
// so that a start or stop that never ends shows as hung.
constexpr int kMaxCheckpoints = 300;

// The status the manager hears, and the stop request it made.
class ServiceReporter final : public ServiceControl {
 public:
  ServiceReporter() { mStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS; }
  ServiceReporter(const ServiceReporter&) = delete;
  ServiceReporter& operator=(const ServiceReporter&) = delete;

  bool stopRequested() const override {
    std::lock_guard<std::mutex> lock(mLock);
    return mStopRequested;
  }

  void reportRunning() override {
    std::lock_guard<std::mutex> lock(mLock);
    if (mStatus.dwCurrentState == SERVICE_START_PENDING) setLocked(SERVICE_RUNNING);
  }

  // Control handler: stop, shutdown and pre-shutdown alike.
  void requestStop() {
    std::lock_guard<std::mutex> lock(mLock);
    mStopRequested = true;
    if (mStatus.dwCurrentState == SERVICE_RUNNING) setLocked(SERVICE_STOP_PENDING);
  }

  // The first report, once the manager gave the handle to report through.
  void reportStartPending(SERVICE_STATUS_HANDLE handle) {
    std::lock_guard<std::mutex> lock(mLock);
    mHandle = handle;
    setLocked(SERVICE_START_PENDING);
  }

  // Moves the checkpoint of a pending state once a second until stopped.
  void runCheckpoints() {
    std::unique_lock<std::mutex> lock(mLock);
    while (mStatus.dwCurrentState != SERVICE_STOPPED && !mEnding) {
      mChanged.wait_for(lock, kCheckpointPeriod);
      if (mEnding) break;
      const DWORD state = mStatus.dwCurrentState;
      if ((state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) &&
          mStatus.dwCheckPoint < kMaxCheckpoints) {
        ++mStatus.dwCheckPoint;
        SetServiceStatus(mHandle, &mStatus);
      }
    }
  }

  void endCheckpoints() {
    std::lock_guard<std::mutex> lock(mLock);
    mEnding = true;
    mChanged.notify_all();
  }

  // Exit status 0 for a clean end, else the program's own exit code.
  void reportStopped(int code) {
    std::lock_guard<std::mutex> lock(mLock);
    mStatus.dwWin32ExitCode = code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    mStatus.dwServiceSpecificExitCode = code == 0 ? 0 : static_cast<DWORD>(code);
    setLocked(SERVICE_STOPPED);
  }

 private:
  void setLocked(DWORD state) {
    mStatus.dwCurrentState = state;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    mStatus.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP |
                                                                SERVICE_ACCEPT_SHUTDOWN |
                                                                SERVICE_ACCEPT_PRESHUTDOWN
                                                          : 0;
    mStatus.dwWaitHint = pending ? kWaitHintMs : 0;
    mStatus.dwCheckPoint = pending ? 1 : 0;
    SetServiceStatus(mHandle, &mStatus);
    mChanged.notify_all();
  }

  SERVICE_STATUS_HANDLE mHandle = nullptr;
  mutable std::mutex mLock;
  std::condition_variable mChanged;
  SERVICE_STATUS mStatus{};
  bool mStopRequested = false;
  bool mEnding = false;
};

// Set by RunUnderServiceManager before the dispatcher starts, read by
// ServiceMain; the dispatcher's return orders the result's write before
// the main thread reads it.
const ServiceBody* g_body = nullptr;
std::wstring g_name;
ServiceRun g_run;

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void* context) {
  auto* reporter = static_cast<ServiceReporter*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      reporter->requestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  // The manager's name for the service, which the handler must be
  // registered under (it may differ from ours).
  const std::wstring name = argc > 0 && argv[0] != nullptr ? argv[0] : g_name;
  // Lives to the process's end: the dispatcher may still be in the handler
  // when this thread has reported the stop and returned.
  static ServiceReporter reporter;
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(name.c_str(), OnControl, &reporter);
  if (handle == nullptr) {
    g_run.why = "the service manager gave no control handle: error " +
                std::to_string(GetLastError());
    return;
  }
  reporter.reportStartPending(handle);
  std::thread checkpoints([] { reporter.runCheckpoints(); });
  g_run.ran = true;
  g_run.code = (*g_body)(reporter);
  reporter.endCheckpoints();
  checkpoints.join();
  reporter.reportStopped(g_run.code);
}

}  // namespace

ServiceRun RunUnderServiceManager(const std::string& name, const ServiceBody& body) {
  g_body = &body;
  g_name = Utf8ToWide(name);
  g_run = ServiceRun{};
  SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD error = GetLastError();
    g_run.ran = false;
    g_run.why = error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                    ? "not started by the service manager (start it with sc start or "
                      "the Services console)"
                    : "the service manager's dispatcher failed: error " + std::to_string(error);
  }
  g_body = nullptr;
  return g_run;
}

}  // namespace platform
