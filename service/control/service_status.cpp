#include "service/control/service_status.h"

#include <fmt/format.h>

#include <memory>

#include "base/json.h"
#include "service/control/control_server.h"

namespace {

// The civil date of a day count since 1970-01-01 (proleptic Gregorian),
// without the C library's time functions, which are not all thread-safe.
void CivilFromDays(std::int64_t days, std::int64_t* year, int* month, int* day) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, and the month
  // lengths follow one formula.
  days += 719468;
  // An era is 400 years, or 146097 days. The subtraction makes negative counts round down: day -1
  // falls in era -1, not 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days, one per 1460 days, less one per century of 36524, so that dividing by
  // 365 gives a year from 0 to 399.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Five months from March on span 153 days. For 1970-01-01 the day of the year is 306, which
  // gives shifted month 10, so day 1, month 1, and year 369 + 1600 + 1 = 1970.
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  *month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// A default Json::Value is null, which is how an event that has not happened appears.
Json::Value TimeValue(const std::optional<WallTime>& time) {
  return time ? Json::Value(IsoUtcText(*time)) : Json::Value();
}

Json::Value LinkValue(const ServiceStatus::Link& link) {
  Json::Value value(Json::objectValue);
  value["configured"] = link.configured;
  value["open"] = link.open;
  value["since"] = TimeValue(link.since);
  // The explicit types choose one integer constructor of Json::Value; size_t can be ambiguous
  // among them on some platforms.
  value["reconnects"] = Json::UInt64(link.reconnects);
  value["queued"] = Json::UInt64(link.queued);
  value["oldest_queued_seconds"] = Json::Int64(link.oldestQueuedSeconds);
  return value;
}

Json::Value BillingValue(const ServiceStatus::Billing& billing) {
  Json::Value value(Json::objectValue);
  value["class"] = billing.platformClass;
  value["up"] = billing.up;
  value["since"] = TimeValue(billing.since);
  value["last_report"] = TimeValue(billing.lastReport);
  return value;
}

// Looks up without inserting, and a state with no rows counts as 0.
std::int64_t OrdersIn(const ServiceStatus::Journal& journal, int state) {
  const auto found = journal.orders.find(state);
  return found == journal.orders.end() ? 0 : found->second;
}

Json::Value JournalValue(const ServiceStatus::Journal& journal) {
  Json::Value orders(Json::objectValue);
  // Only the listed states appear: rows {1: 4, 7: 2} give "0": 0, "1": 4, "2": 0.
  for (const int state : kOrderStates) orders[std::to_string(state)] = Json::Int64(OrdersIn(journal, state));
  Json::Value value(Json::objectValue);
  value["orders"] = orders;
  value["file_bytes"] = Json::UInt64(journal.fileBytes);
  value["last_backup"] = TimeValue(journal.lastBackup);
  return value;
}

Json::Value CloudValue(const ServiceStatus::Cloud& cloud) {
  Json::Value value(Json::objectValue);
  value["last_fetch"] = TimeValue(cloud.lastFetch);
  value["last_fetch_ok"] = cloud.lastFetchOk;
  value["flags"] = cloud.flags;
  return value;
}

Json::Value HistoryValue(const std::vector<ServiceStatus::Minute>& history) {
  Json::Value value(Json::arrayValue);
  for (const ServiceStatus::Minute& minute : history) {
    Json::Value entry(Json::objectValue);
    entry["minute"] = IsoUtcText(minute.start);
    entry["success"] = minute.success;
    entry["refused"] = minute.refused;
    entry["failed"] = minute.failed;
    value.append(entry);
  }
  return value;
}

}  // namespace

std::string IsoUtcText(WallTime time) {
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // Rounds down for times before 1970 too: second -1 gives day -1 and second 86399 of it, 23:59:59
  // on 1969-12-31.
  const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const std::int64_t secondOfDay = seconds - days * 86400;
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  CivilFromDays(days, &year, &month, &day);
  // Second 12490 of a day splits into 3 hours, 208 % 60 = 28 minutes and 10 seconds.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secondOfDay / 3600,
                     secondOfDay / 60 % 60, secondOfDay % 60);
}

int StatusHttpCode(const ServiceStatus& status) {
  const bool linkUp = !status.link.configured || status.link.open;
  return status.config.loaded && linkUp && status.billing.up ? 200 : 503;
}

std::string StatusJson(const ServiceStatus& status) {
  Json::Value root(Json::objectValue);
  root["version"] = status.version;
  root["uptime_seconds"] = Json::Int64(status.uptimeSeconds);
  root["link"] = LinkValue(status.link);
  root["identity"]["nid"] = status.nid;
  root["billing"] = BillingValue(status.billing);
  root["journal"] = JournalValue(status.journal);
  root["tasks"]["running"] = Json::UInt64(status.tasksRunning);
  root["cloud"] = CloudValue(status.cloud);
  root["history"] = HistoryValue(status.history);
  root["config"]["loaded"] = status.config.loaded;
  if (!status.config.loaded) root["config"]["error"] = status.config.error;
  return WriteJson(root);
}

// The gauges are obtained once and reused for each snapshot. mOrders alone has a label, so its set
// call also takes the state as text.
StatusGauges::StatusGauges(Metrics& metrics)
    : mLinkUp(metrics.gauge("kqchadapter_link_up", "1 while the link to the relay is open.")),
      mBillingUp(metrics.gauge("kqchadapter_billing_up", "1 while the billing platform is up.")),
      mQueue(metrics.gauge("kqchadapter_outgoing_queue_messages",
                           "Messages waiting to be sent to the relay.")),
      mOldestQueued(metrics.gauge("kqchadapter_outgoing_queue_oldest_seconds",
                                  "Age of the oldest message waiting to be sent.")),
      mOrders(metrics.gauge("kqchadapter_orders", "Orders in the journal by state.", "state")),
      mTasks(metrics.gauge("kqchadapter_tasks_running", "Commands being carried out.")),
      mUptime(metrics.gauge("kqchadapter_uptime_seconds", "Seconds since the service started.")) {}

void StatusGauges::set(const ServiceStatus& status) const {
  // Unlike StatusHttpCode, this shows 0 also when no relay is configured.
  mLinkUp.set(status.link.open ? 1 : 0);
  mBillingUp.set(status.billing.up ? 1 : 0);
  mQueue.set(static_cast<double>(status.link.queued));
  mOldestQueued.set(static_cast<double>(status.link.oldestQueuedSeconds));
  // Every listed state is written each time, so one whose last row has gone returns to 0 instead
  // of keeping its old value.
  for (const int state : kOrderStates) {
    mOrders.set(std::to_string(state), static_cast<double>(OrdersIn(status.journal, state)));
  }
  mTasks.set(static_cast<double>(status.tasksRunning));
  mUptime.set(static_cast<double>(status.uptimeSeconds));
}

// To be called before the server starts, since routes may be added only until then. Each handler
// keeps its own copy of snapshot but only a reference to metrics.
void AddStatusRoutes(ControlServer& server, std::function<ServiceStatus()> snapshot,
                     Metrics& metrics) {
  server.addRoute("GET", "/status", [snapshot](const ControlRequest&) {
    // One snapshot serves both code and body, so the two cannot disagree.
    const ServiceStatus status = snapshot();
    return ControlResponse{StatusHttpCode(status), StatusJson(status), "application/json"};
  });
  // Shared ownership keeps the gauges alive as long as a handler holds them, and copies of the
  // handler use the same object.
  auto gauges = std::make_shared<const StatusGauges>(metrics);
  server.addRoute("GET", "/metrics", [snapshot, gauges, &metrics](const ControlRequest&) {
    // The gauges must be set before the text is made, or the answer would show values from an
    // earlier request.
    gauges->set(snapshot());
    return ControlResponse{200, metrics.text(), "text/plain; version=0.0.4; charset=utf-8"};
  });
}
