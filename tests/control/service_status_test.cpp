// The "/status" answer and the gauges of "/metrics" made from a snapshot.
#include "service/control/service_status.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace {

using namespace std::chrono_literals;

WallTime At(std::int64_t seconds) { return WallTime(std::chrono::seconds(seconds)); }

struct TimeCase {
  std::int64_t seconds;
  const char* text;
};

TEST(IsoUtcText, WritesUtcDateAndTime) {
  // Second -1 has to come out as the last one of 1969, not as the epoch. The year 2100 is
  // divisible by 100 but not by 400, so the row for it names the last second of its February.
  const TimeCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},  // a leap day of a year divisible by 400
      {1797477290, "2026-12-17T03:14:50Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsoUtcText(At(c.seconds)), c.text) << c.seconds;
  // Parts of a second are cut off, not rounded: 60.999 s still reads 00:01:00.
  EXPECT_EQ(IsoUtcText(At(60) + 999ms), "1970-01-01T00:01:00Z");
}

struct CodeCase {
  bool relay;
  bool linkOpen;
  bool billingUp;
  int code;
  bool configLoaded = true;
};

TEST(StatusHttpCode, OkOnlyWhileConfigLinkAndBillingAreUp) {
  const CodeCase cases[] = {
      {true, true, true, 200},   {true, false, true, 503}, {true, true, false, 503},
      {false, false, true, 200},  // no relay: the link does not count
      {false, false, false, 503},
      {/*relay:*/ true, /*linkOpen:*/ true, /*billingUp:*/ true, /*code:*/ 503, /*configLoaded:*/ false},
      {/*relay:*/ false, /*linkOpen:*/ false, /*billingUp:*/ true, /*code:*/ 503, /*configLoaded:*/ false},
  };
  for (const auto& c : cases) {
    ServiceStatus status;
    status.link.configured = c.relay;
    status.link.open = c.linkOpen;
    status.billing.up = c.billingUp;
    status.config.loaded = c.configLoaded;
    EXPECT_EQ(StatusHttpCode(status), c.code)
        << c.relay << c.linkOpen << c.billingUp << c.configLoaded;
  }
}

ServiceStatus Sample() {
  ServiceStatus status;
  status.version = "1.2.3.4";
  status.uptimeSeconds = 75;
  status.link = {true, true, At(1797477290), 3, 2, 9};
  status.nid = "1001";
  status.billing = {6, true, At(1797477291), std::nullopt};
  status.journal.orders = {{0, 4}, {2, 10}, {7, 1}};
  status.journal.fileBytes = 8192;
  status.tasksRunning = 1;
  status.cloud = {At(1797477292), true, 5};
  status.history = {{At(1797477180), 2, 0, 1}, {At(1797477240), 0, 3, 0}};
  return status;
}

TEST(StatusJson, CarriesEveryMemberAndNullForWhatNeverHappened) {
  EXPECT_EQ(StatusJson(Sample()),
            R"({"billing":{"class":6,"last_report":null,"since":"2026-12-17T03:14:51Z","up":true},)"
            R"("cloud":{"flags":5,"last_fetch":"2026-12-17T03:14:52Z","last_fetch_ok":true},)"
            R"("config":{"loaded":true},)"
            R"("history":[{"failed":1,"minute":"2026-12-17T03:13:00Z","refused":0,"success":2},)"
            R"({"failed":0,"minute":"2026-12-17T03:14:00Z","refused":3,"success":0}],)"
            R"("identity":{"nid":"1001"},)"
            R"("journal":{"file_bytes":8192,"last_backup":null,"orders":{"0":4,"1":0,"2":10}},)"
            R"("link":{"configured":true,"oldest_queued_seconds":9,"open":true,"queued":2,)"
            R"("reconnects":3,"since":"2026-12-17T03:14:50Z"},)"
            R"("tasks":{"running":1},"uptime_seconds":75,"version":"1.2.3.4"})");
}

TEST(StatusJson, AConfigFileNotReadCarriesTheReason) {
  ServiceStatus status = Sample();
  status.config = {false, "Invalid escape sequence at line 4"};
  Json::Value root;
  ASSERT_TRUE(ParseJson(StatusJson(status), &root));
  EXPECT_FALSE(root["config"]["loaded"].asBool());
  EXPECT_EQ(root["config"]["error"].asString(), "Invalid escape sequence at line 4");
  EXPECT_EQ(StatusHttpCode(status), 503);
}

TEST(StatusJson, NidIsEscapedAsJsonText) {
  ServiceStatus status;
  status.nid = "a\"b";
  Json::Value root;
  // The text is parsed back, so the test accepts any valid way of escaping the quote.
  ASSERT_TRUE(ParseJson(StatusJson(status), &root));
  EXPECT_EQ(root["identity"]["nid"].asString(), "a\"b");
}

TEST(StatusGauges, SetFromTheSnapshot) {
  Metrics metrics;
  // The gauges write into the metrics they were made with, so the text is read from metrics after
  // set().
  const StatusGauges gauges(metrics);
  gauges.set(Sample());
  const std::string text = metrics.text();
  const char* lines[] = {
      "kqchadapter_link_up 1\n",
      "kqchadapter_billing_up 1\n",
      "kqchadapter_outgoing_queue_messages 2\n",
      "kqchadapter_outgoing_queue_oldest_seconds 9\n",
      "kqchadapter_orders{state=\"0\"} 4\n",
      "kqchadapter_orders{state=\"1\"} 0\n",
      "kqchadapter_orders{state=\"2\"} 10\n",
      "kqchadapter_tasks_running 1\n",
      "kqchadapter_uptime_seconds 75\n",
  };
  // Each line is looked up on its own, whatever else the text holds and in whatever order.
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find("state=\"7\""), std::string::npos);
}

}  // namespace
