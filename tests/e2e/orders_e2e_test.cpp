// The order routes of the real service program after real commands: a
// top-up whose cloud confirmation failed shows in state 1 with its card
// masked, counts as failed in the history, and "confirm now" from the
// service's own page settles it while late confirmations are off.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "tests/e2e/command_site.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandSite;
using testing_support::kOneMemberSeed;


// A request without an answer, or a body that does not parse, is recorded as a failure here but
// does not stop the test. The caller then gets whatever was parsed, so a lookup that later lines
// depend on needs its own ASSERT.
Json::Value JsonOf(const httplib::Result& result) {
  Json::Value value;
  EXPECT_TRUE(result && ParseJson(result->body, &value)) << (result ? result->body : "no answer");
  return value;
}

// Sums over all minutes, since the failure may fall in any of them. A status without a history
// gives 0.
int FailedInHistory(const Json::Value& status) {
  int failed = 0;
  for (const Json::Value& minute : status["history"]) failed += minute["failed"].asInt();
  return failed;
}

TEST(Orders, AFailedConfirmationIsListedAndConfirmedNow) {
  CommandSite site;
  std::string why;
  ASSERT_TRUE(site.start(kOneMemberSeed, &why)) << why;
  // Set before the command goes out, so that its first confirmation already meets the 503.
  site.cloud().setReply(kqsim::kCloudChargedPath, kqsim::CloudReply::answer(503, ""));
  kqsim::RelayCommand command{"cwfzc", "SN-E2E-1", "10.9.0.1", "PC-01", 40, 0};
  ASSERT_TRUE(site.relay().sendCommand(command));
  // The queries below need the command to be finished, and this message to the relay shows that.
  ASSERT_TRUE(site.relay().waitForMessage(
      [](const std::string& m) { return m.find("\"code\":1008") != std::string::npos; }, 15s));

  httplib::Client control("127.0.0.1", site.tree().httpPort());
  control.set_read_timeout(20, 0);
  const Json::Value page = JsonOf(control.Get("/orders?state=1"));
  // Has to be an ASSERT, because the next line takes element 0.
  ASSERT_EQ(page["orders"].size(), 1u) << page.toStyledString();
  const Json::Value order = page["orders"][0];
  EXPECT_EQ(order["sn"].asString(), "SN-E2E-1");
  EXPECT_EQ(order["command"].asString(), "cwfzc");
  EXPECT_EQ(order["host"].asString(), "PC-01");
  EXPECT_EQ(order["som"].asInt(), 40);
  EXPECT_EQ(order["card"].asString(), "**0001");
  EXPECT_EQ(order["text"].asString(), "(访问中心接口失败:503)");
  // The time differs from run to run, so only its length is checked.
  EXPECT_EQ(order["created"].asString().size(), 20u) << order["created"].asString();
  EXPECT_TRUE(page["next"].isNull());
  const Json::Value one = JsonOf(control.Get("/orders/SN-E2E-1"));
  EXPECT_EQ(one["order"]["state"].asInt(), 1);
  EXPECT_FALSE(one.isMember("late_confirmation")) << "late confirmations are off";
  EXPECT_EQ(FailedInHistory(JsonOf(control.Get("/status"))), 1);

  // Has to come before the POST, or the new attempt would meet the 503 again.
  site.cloud().resetReply(kqsim::kCloudChargedPath);
  const std::string own = "http://127.0.0.1:" + std::to_string(site.tree().httpPort());
  const auto confirmed = control.Post("/orders/SN-E2E-1/confirm", {{"Origin", own}}, "", "text/plain");
  ASSERT_TRUE(confirmed);
  // 202 only says that the confirmation is queued. Its outcome comes later, so the test waits for
  // the log line before it reads the order again.
  EXPECT_EQ(confirmed->status, 202);
  EXPECT_EQ(confirmed->body, R"({"queued":true})");
  ASSERT_TRUE(site.service().waitForLogEntry("[Info] order SN-E2E-1 confirmed late, attempt 1.", 20s))
      << site.service().describe();
  const Json::Value settled = JsonOf(control.Get("/orders/SN-E2E-1"));
  EXPECT_EQ(settled["order"]["state"].asInt(), 2);
  EXPECT_EQ(settled["order"]["text"].asString(), "(充值成功)");
  // A settled order cannot be confirmed a second time.
  EXPECT_EQ(control.Post("/orders/SN-E2E-1/confirm", "", "text/plain")->status, 409);

  const auto csv = control.Get("/orders.csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  // Compares only the start of the body, up to the masked card, because the two times that follow
  // vary.
  EXPECT_EQ(csv->body.rfind("\xEF\xBB\xBFsn,command,host,ip,som,reward,state,text,card,created,updated\r\n"
                            "SN-E2E-1,cwfzc,PC-01,10.9.0.1,40,0,2,(充值成功),**0001,",
                            0),
            0u)
      << csv->body;
  // Searches the whole body, so the full card number may not turn up in a later column either.
  EXPECT_EQ(csv->body.find("880001"), std::string::npos);
  EXPECT_TRUE(site.stopService());
}

}  // namespace
