// The one object at the centre of the service. It wires the parts together
// and starts and stops them in order: the order journal, the link session
// with the cafe identity, the billing adapter, the watchdog and the periodic
// worker, and the local control server. It keeps the periodic scheduler and
// the adapter restart itself.
//
// Threads: start and stop on the main thread; restartChargeAdapter on a
// control request thread; the other operations on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "service/adapters/host_record.h"
#include "service/adapters/online_computers.h"

namespace platform {
class Env;
}
class CafeIdentity;
class ChargeAdapter;
class CloudClient;
class CloudWorker;
class CoalescedRun;
class CommandIntake;
class ControlServer;
class DatabaseManager;
class ExtendBillingSdk;
class LinkSession;
class PeerAllowList;
class MainManager;
class TaskRegistry;
struct TaskContext;

// What the manager is built from. The service takes it from the loaded
// configuration; tests pass their own.
struct ManagerConfig {
  std::uint32_t relayIp = 0;  // network byte order; 0: no link
  std::int32_t relayPort = 16510;
  // Empty: loopback only while controlAllow is empty, else every address.
  std::string httpAddress;
  int httpPort = 16502;  // 0: any free port
  std::chrono::milliseconds watchdogPeriod{2000};
  std::chrono::milliseconds periodicPeriod{5000};
  std::chrono::milliseconds localIpRetryDelay{2000};
  std::function<std::string()> localIp;  // empty: the first wired adapter
  std::filesystem::path chargeConf;      // empty: ../../config/charge.conf of the program
  std::function<void(MainManager&)> fetchChargeConfig;  // empty: the cloud fetch
  std::filesystem::path runtimeDir = "/dev/shm";
  std::string sdkAccessKey;  // secret: never logged
  std::string odbcDriver = "FreeTDS";
  std::vector<std::string> controlAllow;  // peers allowed on the control port besides loopback
  std::string cloudUrl;          // empty: every cloud request has no answer
  std::string caFile = "/etc/ssl/certs/ca-certificates.crt";
  std::string commandKeyPrefix;  // secret: never logged
  // Cloud requests in flight at once (confirmations and the fetch); each
  // may wait for a slow cloud without holding an SDK or periodic thread.
  std::size_t cloudThreads = 32;
};

class MainManager final {
 public:
  MainManager(ManagerConfig config, DatabaseManager& journal, platform::Env& env);
  ~MainManager();
  MainManager(const MainManager&) = delete;
  MainManager& operator=(const MainManager&) = delete;

  // The process's manager, built from the loaded configuration on first use
  // (on the main thread, before any other thread exists).
  static MainManager& instance();

  // Starts everything; false, after logging why, when the journal cannot
  // start (then nothing else was started). Called once.
  bool start();
  // Stops everything in order; called once after a successful start. Ends
  // promptly whatever the cloud does: cloud requests still queued or
  // running are abandoned (one log line each).
  void stop();
  // Closes and starts the billing adapter again, with the periodic worker
  // paused around it; returns after a restart that began after the call.
  // Calls that come while a restart runs share the one restart after it.
  void restartChargeAdapter();

  // Queues a complete outgoing text for the link; any thread.
  void postLinkMessage(std::string text);
  std::string nid();
  std::string token();
  // The computers reported on-line by the on/off lists, by name.
  std::vector<HostRecord> onlineComputers();
  // The local wired address found at start; empty without a relay.
  const std::string& localIp() const;
  // The port the local HTTP server listens on; 0 when it could not bind.
  int httpPort() const;

  // Starts a charge-configuration fetch on the cloud worker and returns at
  // once; nothing while the previous fetch still runs. Periodic thread.
  void fetchChargeConfig();
  // Takes an on/off list of the link; link I/O thread.
  void applyOnOffComputers(const std::string& text);

 private:
  void addControlRoutes();
  void restartNow();
  void startPeriodicThread();
  void periodicLoop();
  void periodicPass();
  void fetchIfDue(std::int64_t now);
  void onNewNid();
  std::int64_t wallTicks();  // 100 ns units since 1970

  ManagerConfig mConfig;
  DatabaseManager& mJournal;
  platform::Env& mEnv;

  // Built by the constructor; each guards its own state.
  std::unique_ptr<CafeIdentity> mIdentity;
  std::unique_ptr<TaskRegistry> mTasks;
  std::unique_ptr<ExtendBillingSdk> mBillingSdk;  // the adapter's and the tasks'
  std::unique_ptr<CloudClient> mCloud;
  std::unique_ptr<TaskContext> mTaskContext;
  std::unique_ptr<CommandIntake> mIntake;
  std::unique_ptr<LinkSession> mLink;
  std::unique_ptr<PeerAllowList> mControlAllow;
  std::unique_ptr<ControlServer> mControl;
  // Declared after what its jobs use, so that it ends first.
  std::unique_ptr<CloudWorker> mCloudWorker;
  std::atomic<bool> mFetchRunning{false};

  // Periodic scheduler: written by the periodic thread and by the token
  // handler (a new nid), each a whole atomic value. mLastConfigFetch holds
  // the time the last fetch started; 0 makes the next pass fetch.
  std::atomic<std::int64_t> mLastConfigFetch{0};
  std::atomic<std::int64_t> mLastHostPush{0};
  WorkerSignal mPeriodicSignal;
  // Replaced only with mAdapterLock held exclusively (start, restart, stop).
  std::shared_mutex mAdapterLock;
  std::unique_ptr<ChargeAdapter> mChargeAdapter;
  std::thread mPeriodicThread;
  std::unique_ptr<CoalescedRun> mAdapterRestart;

  OnlineComputers mOnlineComputers;  // locks itself
};
