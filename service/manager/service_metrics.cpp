#include "service/manager/service_metrics.h"

#include "platform/env.h"
#include "service/journal/database_manager.h"
#include "service/link/cafe_identity.h"
#include "service/link/link_session.h"
#include "service/manager/adapter_slot.h"
#include "service/tasks/task_registry.h"

ServiceMetrics::ServiceMetrics(platform::Env& env) : mEnv(env), mHistory(env) {
  mCommands = mRegistry.counter("kqchadapter_commands_total",
                                "Replies to forwarded commands by reply code.", "code");
  // The codes there are, from zero, so that a rate sees the first one.
  mCommands.add("0", 0);
  for (int code = 1000; code <= 1008; ++code) mCommands.add(std::to_string(code), 0);
  mReconnects = mRegistry.counter("kqchadapter_link_reconnects_total",
                                  "Reconnect attempts to the relay after the link was down.");
  mBillingDuration = mRegistry.histogram(
      "kqchadapter_billing_request_duration_seconds",
      "Requests to the billing platform (SDK requests, SQL Server and Pubwin polls).",
      Metrics::DurationBuckets());
  mCloudDuration = mRegistry.histogram("kqchadapter_cloud_request_duration_seconds",
                                       "Requests to the cloud service.", Metrics::DurationBuckets());
}

void ServiceMetrics::markStart(std::string version) {
  mStartedAt = mEnv.monotonicNow();
  mVersion = std::move(version);
}

ServiceStatus ServiceMetrics::status() {
  ServiceStatus status;
  status.version = mVersion;
  status.uptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(mEnv.monotonicNow() - mStartedAt).count();
  const LinkStatus link = mSources.link->status();
  status.link = {link.configured, link.open,   link.since,
                 link.reconnects, link.queued, link.oldestQueued.count()};
  status.nid = mSources.identity->nid();
  const BillingStatus billing = mSources.adapter->adapter().status();
  status.billing = {static_cast<int>(billing.platform), billing.up, billing.since,
                    billing.lastReport};
  const JournalStatus journal = mSources.journal->status();
  status.journal = {journal.orders, journal.fileBytes, journal.lastBackup};
  status.tasksRunning = mSources.tasks->size();
  const ChargeConfigFetches::Last fetch = mFetches.last();
  status.cloud = {fetch.time, fetch.ok, g_chargeConfigFlags.load()};
  for (const CommandHistory::Minute& minute : mHistory.minutes()) {
    status.history.push_back({WallTime(std::chrono::seconds(minute.start)), minute.success,
                              minute.refused, minute.failed});
  }
  status.config = mConfig;
  return status;
}
