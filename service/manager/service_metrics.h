// The service's metric families and what its status snapshot is made from,
// in one object: the manager owns it once, hands each part the handle it
// counts with at wiring time, and the control routes read the registry and
// the snapshot. Besides the handles it keeps what only the status shows
// (the version, the start time, the last charge-configuration fetch) and a
// view of the parts the snapshot asks.
//
// Threads: the constructor, watch and markStart on the owner's thread
// before the control server runs; the handles, fetches() and status() on
// any thread after that. Nothing here fails; registering the families
// throws std::invalid_argument only for a name the format refuses, which
// is a programming error.
#pragma once

#include <chrono>
#include <string>

#include "common/command_history.h"
#include "common/metrics.h"
#include "service/cloud/charge_config.h"
#include "service/control/service_status.h"

namespace platform {
class Env;
}
class AdapterSlot;
class CafeIdentityReader;
class DatabaseManager;
class LinkSession;
class TaskRegistry;

// The parts the snapshot asks; each outlives the ServiceMetrics watching it.
struct StatusSources {
  LinkSession* link = nullptr;
  const CafeIdentityReader* identity = nullptr;
  AdapterSlot* adapter = nullptr;  // its adapter once started
  DatabaseManager* journal = nullptr;
  TaskRegistry* tasks = nullptr;
};

class ServiceMetrics final {
 public:
  // Registers the families; env (the clock of the uptime and the fetch
  // times) outlives this object.
  explicit ServiceMetrics(platform::Env& env);
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // The registry behind every handle, for "/metrics" and its gauges.
  Metrics& registry() { return mRegistry; }
  // Replies to forwarded commands, by reply code.
  Metrics::Counter commands() const { return mCommands; }
  // The watchdog's reconnect attempts.
  Metrics::Counter reconnects() const { return mReconnects; }
  // Requests to the billing platform and to the cloud, in seconds.
  Metrics::Histogram billingDuration() const { return mBillingDuration; }
  Metrics::Histogram cloudDuration() const { return mCloudDuration; }
  // Replies to forwarded commands by outcome, minute by minute; locks itself.
  CommandHistory& history() { return mHistory; }
  // Where the charge-configuration fetches note their outcome; locks itself.
  ChargeConfigFetches& fetches() { return mFetches; }

  // Once, after the parts are built.
  void watch(const StatusSources& sources) { mSources = sources; }
  // At start: the uptime counts from now, the version is the program's.
  void markStart(std::string version);
  // Once, before the control server runs: how config.toml was read.
  void markConfig(ServiceStatus::Config config) { mConfig = std::move(config); }
  // The snapshot that "/status" and "/metrics" show; after watch and the
  // start of the adapter.
  ServiceStatus status();

 private:
  platform::Env& mEnv;
  // First, so that it ends last: the handles point into it.
  Metrics mRegistry;
  Metrics::Counter mCommands;
  Metrics::Counter mReconnects;
  Metrics::Histogram mBillingDuration;
  Metrics::Histogram mCloudDuration;
  ChargeConfigFetches mFetches;
  CommandHistory mHistory;
  StatusSources mSources;
  // Set by markStart, before the control server runs.
  std::string mVersion;
  ServiceStatus::Config mConfig;
  std::chrono::steady_clock::time_point mStartedAt;
};
