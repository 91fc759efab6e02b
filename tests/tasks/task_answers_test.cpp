// How the tasks read the billing SDK's answers: every ending gives one
// journal update and one reply, with the texts of its command.
#include <gtest/gtest.h>

#include <json/json.h>

#include <future>

#include "base/json.h"
#include "platform/fake_env.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/journal/journal_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/tasks/task_harness.h"

namespace {

using testing_support::CloudSite;
using testing_support::SdkAnswer;
using testing_support::TaskHarness;
using journal_test::ReadOrders;
using namespace std::chrono_literals;

// The two answers a successful order needs, in the order the tasks ask for them: the card query
// first, then the charge itself. In both, error must be the number 0; the text "0" counts as an
// unreadable answer.
constexpr char kCard[] = R"({"data":{"error":0,"cardNum":"8801"}})";
constexpr char kDone[] = R"({"data":{"error":0}})";

// One order's script and its expected ending. The answers are used in sequence, so a case with a
// single answer must end at the card query: a second request would find nothing scripted, stay
// pending and leave no reply.
struct AnswerCase {
  const char* name;
  std::string command;
  std::vector<SdkAnswer> answers;
  int code;
  std::string msg;
  int state;
  std::size_t cloudCalls;
};

// A failure at the card query gives 1006 and one at the charge gives 1007, both without a cloud
// call. Only cspkk puts its failure text through the code table: 268435487 becomes (卡号错误) there,
// while cwfzc keeps a plain 5. A null text leaves nothing after the bar, and a missing cardNum is
// accepted as an empty card.
std::vector<AnswerCase> Cases() {
  return {
      {"top-up succeeds", "cwfzc", {{0, kCard}, {0, kDone}}, 0, "(充值成功)", 2, 1},
      {"empty card number is a card", "cwfpj", {{0, R"({"data":{"error":0}})"}, {0, kDone}}, 0,
       "(派奖成功)", 2, 1},
      {"card error a text", "cwfzc", {{0, R"({"data":{"error":"0","cardNum":"1"}})"}}, 1006,
       R"(({卡号解析出错:0|{"data":{"error":"0","cardNum":"1"}}}))", 0, 0},
      {"card query code with a null text", "cwfzc", {{5, std::nullopt}}, 1006,
       "({获取卡号失败:5|})", 0, 0},
      {"card query code, deduction texts", "cspkk", {{268435487, std::string("x")}}, 1006,
       "(获取卡号失败:(卡号错误)|x)", 0, 0},
      {"card answer not JSON", "cspkk", {{0, std::string("{")}}, 1006, "(卡号解析出错:0|{)", 0, 0},
      {"card number an object", "cwfpj", {{0, R"({"data":{"error":0,"cardNum":{}}})"}}, 1006,
       R"(({卡号解析出错:0|{"data":{"error":0,"cardNum":{}}}}))", 0, 0},
      {"award refused", "cwfpj", {{0, kCard}, {0, R"({"data":{"error":5}})"}}, 1007,
       R"((网费派奖失败:0|{"data":{"error":5}}))", 0, 0},
      {"top-up answer unreadable", "cwfzc", {{0, kCard}, {0, R"({"data":[]})"}}, 1007,
       R"((网费直冲协议解析失败:0|{"data":[]}))", 0, 0},
      {"deduction failed at the SDK", "cspkk", {{0, kCard}, {1342177281, std::nullopt}}, 1007,
       "(商品卡扣失败:(响应超时)|)", 0, 0},
      {"deduction answer not JSON", "cspkk", {{0, kCard}, {0, std::string("x")}}, 1007,
       "(卡扣协议解析失败:0|x)", 0, 0},
  };
}

TEST(TaskAnswers, EachAnswerEndsInItsCodeTextAndState) {
  CloudSite cloud;
  ASSERT_TRUE(cloud.ready());
  for (const AnswerCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A new harness for each case gives an empty journal, so S1 can be used again, and a counter
    // that starts from zero. The cloud simulator is shared, which is why its requests are counted
    // as a difference.
    TaskHarness harness(cloud.url(), cloud.pki().caFile.string());
    for (const SdkAnswer& answer : c.answers) harness.sdk().script(answer);
    const std::size_t cloudFrom = cloud.sim().requestCount();
    // The scripted SDK answers inside request, and with no cloud worker set the confirmation runs
    // on that same thread. The order has therefore ended when this call returns, and the checks
    // below need no wait.
    harness.intake().onCommandMessage(TaskHarness::Message(c.command, "S1", 12, 3));
    ASSERT_EQ(harness.posted().size(), 1u);
    Json::Value reply;
    ASSERT_TRUE(ParseJson(harness.posted()[0], &reply));
    EXPECT_EQ(reply["data"]["code"].asInt(), c.code);
    EXPECT_EQ(reply["data"]["msg"].asString(), c.msg);
    // The amount comes back only on success, 12 here, and is 0 on a failure; the reward of 3 comes
    // back either way.
    EXPECT_EQ(reply["data"]["som"].asInt(), c.code == 0 ? 12 : 0);
    EXPECT_EQ(reply["data"]["reward"].asInt(), 3);
    // Tells state 0 from the later states only: state 1 and state 2 both count as done.
    EXPECT_EQ(harness.journal().countDoneOrders("S1"), c.state > 0 ? 1 : 0);
    EXPECT_EQ(cloud.sim().requestCount() - cloudFrom, c.cloudCalls);
    EXPECT_EQ(harness.registry().size(), 0u);
    // The closing newline pins the value to exactly 1, so a second reply with the same code would
    // not match.
    EXPECT_NE(harness.metricsText().find("commands_total{code=\"" + std::to_string(c.code) + "\"} 1\n"),
              std::string::npos)
        << harness.metricsText();
  }
}

TEST(TaskAnswers, RequestsCarryZeroAmountsAndTheEmptyCard) {
  CloudSite cloud;
  ASSERT_TRUE(cloud.ready());
  TaskHarness harness(cloud.url(), cloud.pki().caFile.string());
  // Without a cardNum the card is the empty string, which must travel on through the deduction and
  // the confirmation.
  harness.sdk().script({0, R"({"data":{"error":0}})"});
  harness.sdk().script({0, kDone});
  harness.intake().onCommandMessage(TaskHarness::Message("cspkk", "S0", 0));
  const auto requests = harness.sdk().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], R"({"data":{"nCBType":1,"pcName":"PC-01"},"type":1})");
  Json::Value deduction;
  ASSERT_TRUE(ParseJson(requests[1], &deduction));
  EXPECT_EQ(deduction["data"]["cardNum"], "");
  EXPECT_EQ(deduction["data"]["infos"][0]["nMoney"], 0);
  EXPECT_EQ(deduction["data"]["infos"][0]["nCBType"], 1);
  EXPECT_NE(requests[1].find(R"x("sCommodity":"(\u7fe0\u9e2e\u5546\u54c1\u5361\u6263)")x"),
            std::string::npos);
  const auto spend = cloud.sim().waitForRequest(
      [](const kqsim::CloudRequestRecord& r) { return r.path == kqsim::kCloudSpendPath; },
      testing_support::kCloudWait);
  ASSERT_TRUE(spend);
  EXPECT_EQ(spend->body, R"({"order_sn":"S0", "paid_amount":0, "net_card_no":""})");
}

// The deduction's item carries the flags as the last charge-config fetch
// left them, and its order time is the service's clock.
TEST(TaskAnswers, TheDeductionItemCarriesTheChargeConfigFlagsAndTheServiceTime) {
  for (const std::int32_t flags : {3, 7}) {
    TaskHarness harness;
    platform::FakeEnv env;
    env.setWall(1'800'000'000 + flags);
    harness.setEnv(&env);
    harness.setChargeConfigFlags(flags);
    harness.sdk().script({0, kCard});
    harness.intake().onCommandMessage(TaskHarness::Message("cspkk", "S2", 5));
    const auto requests = harness.sdk().requests();
    ASSERT_EQ(requests.size(), 2u);
    Json::Value deduction;
    ASSERT_TRUE(ParseJson(requests[1], &deduction));
    EXPECT_EQ(deduction["data"]["infos"][0]["nCBType"], flags);
    EXPECT_EQ(deduction["data"]["nOrderTime"].asInt64(), 1'800'000'000 + flags);
  }
}

TEST(TaskAnswers, ADisconnectedSdkEndsTheDeductionWithItsLogLine) {
  testing_support::LogCapture log;
  TaskHarness harness;
  harness.setConnected(false);
  harness.intake().onCommandMessage(TaskHarness::Message("cspkk", "S9", 4));
  ASSERT_EQ(harness.posted().size(), 1u);
  // Matching the raw text also fixes the order of the keys, and shows reward sent as 0 when the
  // command had none.
  EXPECT_NE(harness.posted()[0].find(R"x("code":1001,"msg":"(计费SDK断开连接)","reward":0,"sn":"S9","som":0)x"),
            std::string::npos);
  EXPECT_EQ(log.count("notifyCenterFail ********."), 1);
  EXPECT_TRUE(harness.sdk().requests().empty());
  EXPECT_EQ(harness.registry().size(), 0u);
}

// A failed confirmation whose number is a billing code: only the deduction's
// text goes through the code table, and every one stays in state 1.
TEST(TaskAnswers, OnlyTheDeductionTranslatesTheNumberOfAFailedConfirmation) {
  CloudSite cloud;
  ASSERT_TRUE(cloud.ready());
  // The HTTP request itself succeeds; the status inside the body is what makes the confirmation
  // fail, and its number is what ends up in the text.
  const auto answer = kqsim::CloudReply::answer(200, R"({"status":268435470})");
  // Both paths get the answer because cspkk confirms on the spend path and the other two commands
  // on the charged path.
  cloud.sim().setReply(kqsim::kCloudSpendPath, answer);
  cloud.sim().setReply(kqsim::kCloudChargedPath, answer);
  const std::pair<std::string, std::string> cases[] = {
      {"cspkk", "(访问中心接口失败:(未上机))"},
      {"cwfzc", "(访问中心接口失败:268435470)"},
      {"cwfpj", "(访问中心接口失败:268435470)"},
  };
  for (const auto& [command, msg] : cases) {
    SCOPED_TRACE(command);
    TaskHarness harness(cloud.url(), cloud.pki().caFile.string());
    harness.sdk().script({0, kCard});
    harness.sdk().script({0, kDone});
    harness.intake().onCommandMessage(TaskHarness::Message(command, "S3", 12));
    ASSERT_EQ(harness.posted().size(), 1u);
    Json::Value reply;
    ASSERT_TRUE(ParseJson(harness.posted()[0], &reply));
    EXPECT_EQ(reply["data"]["code"].asInt(), 1008);
    EXPECT_EQ(reply["data"]["msg"].asString(), msg);
    const auto rows = ReadOrders(harness.journal().filePath());
    ASSERT_EQ(rows.size(), 1u);
    // Columns 6 and 7 are the order's state and text. Billing has already charged, so the row
    // keeps state 1 although the reply carries the failure code 1008.
    EXPECT_EQ(rows[0][6], "1");
    EXPECT_EQ(rows[0][7], msg);
  }
}

// Billing's success is in the journal before the confirmation starts, so a
// stop or crash while the cloud is slow never leaves a charged order in state
// 0, where a resend of its serial number would be carried out again.
TEST(TaskAnswers, ACarriedOutOrderIsInStateOneWhileItsConfirmationWaits) {
  CloudSite cloud;
  ASSERT_TRUE(cloud.ready());
  for (const std::string command : {"cspkk", "cwfzc", "cwfpj"}) {
    SCOPED_TRACE(command);
    TaskHarness harness(cloud.url(), cloud.pki().caFile.string());
    // One thread is essential: with a second, the confirmation would run beside the blocked job
    // and the waiting state could not be observed.
    CloudWorker worker(1);
    harness.setCloudWorker(&worker);
    // The only cloud thread is busy until the test lets it go.
    std::promise<void> release;
    // The shared future keeps the closure copyable. If an assertion leaves the test early,
    // destroying the promise also ends the wait, so the job does not block for good.
    worker.post([gate = release.get_future().share()] { gate.wait(); });
    harness.sdk().script({0, kCard});
    harness.sdk().script({0, kDone});
    harness.intake().onCommandMessage(TaskHarness::Message(command, "S1", 12));

    EXPECT_TRUE(harness.posted().empty());
    EXPECT_EQ(harness.journal().countDoneOrders("S1"), 1);
    const auto waiting = ReadOrders(harness.journal().filePath());
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0][6], "1");
    EXPECT_EQ(waiting[0][7], "(计费成功,等待中心确认)");

    release.set_value();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !harness.posted().empty(); }, 10s));
    // The reply can be seen before the worker's job has finished, so the worker is stopped before
    // the row and the registry are read.
    worker.stop();
    ASSERT_EQ(harness.posted().size(), 1u);
    EXPECT_NE(harness.posted()[0].find(R"("code":0)"), std::string::npos);
    const auto settled = ReadOrders(harness.journal().filePath());
    EXPECT_EQ(settled[0][6], "2");
    EXPECT_EQ(harness.registry().size(), 0u);
  }
}

}  // namespace
