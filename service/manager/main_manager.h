// The one object at the centre of the service. It wires the parts together
// and starts and stops them in order: the order journal, the link session
// with the cafe identity, the billing adapter, the watchdog and the periodic
// worker, and the local control server. Tasks and the adapter are handed the
// link's outbox and the identity themselves, not a way through the manager;
// the tasks live in a CommandPipeline, the metric families and the status
// snapshot in a ServiceMetrics, each owned here once.
//
// Threads: start and stop on the main thread; restartChargeAdapter on a
// control request thread; the other operations on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "common/settings.h"
#include "service/control/service_status.h"
#include "service/link/cafe_identity.h"
#include "service/link/link_session.h"
#include "service/manager/periodic_scheduler.h"
#include "service/manager/service_metrics.h"

namespace platform {
class Env;
}
class AdapterSlot;
struct AdapterContext;
class CloudClient;
class CloudWorker;
class CommandPipeline;
class ControlServer;
class DatabaseManager;
class ExtendBillingSdk;
class MainManager;

// What the manager is built from. The service takes it from the loaded
// configuration; tests pass their own.
struct ManagerConfig {
  std::uint32_t relayIp = 0;  // network byte order; 0: no link
  std::int32_t relayPort = kDefaultRelayPort;
  // Empty: loopback only while controlAllow is empty, else every address.
  std::string httpAddress;
  int httpPort = kDefaultHttpPort;  // 0: any free port
  std::chrono::milliseconds watchdogPeriod = LinkConfig::kWatchdogPeriod;
  std::chrono::milliseconds periodicPeriod = PeriodicScheduler::kPeriod;
  std::chrono::milliseconds localIpRetryDelay = LinkConfig::kLocalIpRetryDelay;
  std::function<std::string()> localIp;  // empty: the first wired adapter
  std::filesystem::path chargeConf;      // empty: ../../config/charge.conf of the program
  std::function<void(MainManager&)> fetchChargeConfig;  // empty: the cloud fetch
  std::filesystem::path runtimeDir = "/dev/shm";  // the service passes the folder it checked
  std::string sdkAccessKey;  // secret: never logged
  std::string odbcDriver = kDefaultOdbcDriver;
  std::vector<std::string> controlAllow;  // peers allowed on the control port besides loopback
  std::string cloudUrl;          // empty: every cloud request has no answer
  std::string caFile = kDefaultCaFile;
  std::string commandKeyPrefix;  // secret: never logged
  // Cloud requests in flight at once (confirmations and the fetch); each
  // may wait for a slow cloud without holding an SDK or periodic thread.
  std::size_t cloudThreads = 32;
  // The longest gap between late confirmations of an order in state 1; 0: none.
  std::int64_t reconfirmMinutes = 0;
  // Whether config.toml was read, and why not; "/status" shows it.
  bool configLoaded = true;
  std::string configError;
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
  // Stops everything in order; called once after a successful start, and
  // before the manager ends. Ends promptly whatever the cloud does: cloud
  // requests still queued or running are abandoned (one log line each).
  void stop();
  // Closes and starts the billing adapter again, with the periodic worker
  // paused around it; returns after a restart that began after the call.
  // Calls that come while a restart runs share the one restart after it.
  void restartChargeAdapter();
  // Starts a charge-configuration fetch on the cloud worker and returns at
  // once; nothing while the previous fetch still runs. Periodic thread.
  void fetchChargeConfig();

  // What "/status" and "/metrics" show, collected from the parts; any thread
  // once start has run.
  ServiceStatus status() { return mMetrics.status(); }
  Metrics& metrics() { return mMetrics.registry(); }

  // The parts handed to the tasks and the adapter; the manager owns them.
  LinkOutbox& outbox();
  const CafeIdentityReader& identity() const;

 private:
  void wireCommands();
  void wireLink();
  void wireControl();
  void addControlRoutes();
  AdapterContext adapterContext(const std::string& localIp);

  ManagerConfig mConfig;
  DatabaseManager& mJournal;
  platform::Env& mEnv;

  // First, so that it ends last: the parts hold handles into it.
  ServiceMetrics mMetrics;
  // Built by the constructor; each guards its own state.
  std::unique_ptr<CafeIdentity> mIdentity;
  std::unique_ptr<ExtendBillingSdk> mBillingSdk;  // the adapter's and the tasks'
  std::unique_ptr<CloudClient> mCloud;
  // After what its tasks use; before the link, whose thread hands it commands.
  std::unique_ptr<CommandPipeline> mCommands;
  std::unique_ptr<LinkSession> mLink;
  std::unique_ptr<ControlServer> mControl;
  std::unique_ptr<PeriodicScheduler> mPeriodic;
  // Declared after what its jobs use, so that it ends first; only the
  // adapter, whose callbacks may still post to it, ends before it.
  std::unique_ptr<CloudWorker> mCloudWorker;
  std::unique_ptr<AdapterSlot> mAdapter;
};
