// What "/status" and "/metrics" on the control port show: a snapshot of the
// service that the owner of the parts collects and hands to the routes as a
// function, and the two answers made from it. The answers are pure; the
// routes run on the control server's handler threads, several at a time,
// and call the snapshot function there.
//
// Times are wall-clock readings, written as ISO-8601 UTC text
// ("2026-12-17T03:28:10Z") or null when the event has not happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/metrics.h"

class ControlServer;

using WallTime = std::chrono::system_clock::time_point;

struct ServiceStatus {
  std::string version;  // "a.b.c.d"
  std::int64_t uptimeSeconds = 0;
  struct Link {
    bool configured = false;  // a relay address is set
    bool open = false;
    std::optional<WallTime> since;  // the current state began (start: the first attempt)
    std::uint64_t reconnects = 0;   // the watchdog's reconnect attempts
    std::size_t queued = 0;         // messages waiting to be sent
    std::int64_t oldestQueuedSeconds = 0;
  } link;
  std::string nid;  // never the token nor anything made from it
  struct Billing {
    int platformClass = 0;  // the running platform; 0 when none
    bool up = false;
    std::optional<WallTime> since;
    std::optional<WallTime> lastReport;  // the last host-information message
  } billing;
  struct Journal {
    std::map<int, std::int64_t> orders;  // rows by state
    std::uint64_t fileBytes = 0;
    std::optional<WallTime> lastBackup;
  } journal;
  std::size_t tasksRunning = 0;
  struct Cloud {
    std::optional<WallTime> lastFetch;
    bool lastFetchOk = false;
    std::int32_t flags = 1;
  } cloud;
  // Commands by outcome, one entry a minute, oldest first, the current
  // minute last (60 once the service has a history).
  struct Minute {
    WallTime start;
    std::uint32_t success = 0;
    std::uint32_t refused = 0;
    std::uint32_t failed = 0;
  };
  std::vector<Minute> history;
  struct Config {
    bool loaded = true;  // config.toml was read at start
    std::string error;   // why not, when not; never a secret
  } config;
};

// The order states every answer lists, with 0 when no row has them.
inline constexpr int kOrderStates[] = {0, 1, 2};

// 200 while config.toml was read, the link (when a relay is configured) and
// the billing platform are up, else 503.
int StatusHttpCode(const ServiceStatus& status);
// The "/status" body: compact JSON, members in ascending name order.
std::string StatusJson(const ServiceStatus& status);
// "2026-12-17T03:28:10Z": UTC, whole seconds.
std::string IsoUtcText(WallTime time);

// The gauges that "/metrics" takes from each snapshot; registered with the
// other families at wiring time.
class StatusGauges final {
 public:
  explicit StatusGauges(Metrics& metrics);
  void set(const ServiceStatus& status) const;

 private:
  Metrics::Gauge mLinkUp;
  Metrics::Gauge mBillingUp;
  Metrics::Gauge mQueue;
  Metrics::Gauge mOldestQueued;
  Metrics::Gauge mOrders;
  Metrics::Gauge mTasks;
  Metrics::Gauge mUptime;
};

// GET "/status" (application/json, 200 or 503) and GET "/metrics" (the text
// format 0.0.4, always 200) on server. snapshot runs on the handler
// threads; it and metrics outlive the server's routes.
void AddStatusRoutes(ControlServer& server, std::function<ServiceStatus()> snapshot,
                     Metrics& metrics);
