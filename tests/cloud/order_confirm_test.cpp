// The order confirmations: their bodies, the reading of the cloud's answer
// and the requests and log lines against the cloud simulator.
#include "service/cloud/order_confirm.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "service/cloud/cloud_client.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using kqsim::CloudReply;
using testing_support::CloudSite;
using testing_support::LogCapture;

// An unusual text, so that finding it in the log can only mean that the token was written there.
constexpr char kToken[] = "S3cr3t-T0k3n";

// A text that does not parse is recorded as a failure but does not end the test; the caller goes
// on with whatever the root holds.
Json::Value Parse(const std::string& text) {
  Json::Value root;
  std::string why;
  EXPECT_TRUE(ParseJson(text, &root, &why)) << text << why;
  return root;
}

// Compares the text itself, with the space after each comma, which a check on parsed values would
// not notice.
TEST(ConfirmBodyTest, PlainValuesGiveTheExactText) {
  EXPECT_EQ(SpendConfirmBody("SN20240101", 1500, "C0042"),
            R"({"order_sn":"SN20240101", "paid_amount":1500, "net_card_no":"C0042"})");
  EXPECT_EQ(SpendConfirmBody("S", 0, ""), R"({"order_sn":"S", "paid_amount":0, "net_card_no":""})");
  // The largest 32-bit unsigned value; an amount printed as signed would come out as -1.
  EXPECT_EQ(SpendConfirmBody("S", 4294967295u, "c"),
            R"({"order_sn":"S", "paid_amount":4294967295, "net_card_no":"c"})");
  EXPECT_EQ(ChargedConfirmBody("SN20240101", "C0042"), R"({"sn":"SN20240101", "net_card_no":"C0042"})");
}

TEST(ConfirmBodyTest, AnyCharacterInSnOrCardStillGivesJsonWithThoseValues) {
  // The third value would close its string and add a member "x" if it were not escaped. The one
  // with a zero byte is given its length, since a plain literal would end at that byte.
  const std::vector<std::string> values = {
      "a\"b",      "back\\slash", "\",\"x\":\"", "tab\there", "line\nfeed", std::string("nul\0x", 5),
      "\x01\x1f",  "会员卡",      "end\\",       "\"",
  };
  for (const std::string& value : values) {
    const Json::Value spend = Parse(SpendConfirmBody(value, 7, value));
    EXPECT_EQ(spend["order_sn"].asString(), value);
    EXPECT_EQ(spend["net_card_no"].asString(), value);
    EXPECT_EQ(spend["paid_amount"].asUInt(), 7u);
    // The member count catches a value that broke out of its string and became a field of its own.
    EXPECT_EQ(spend.size(), 3u);
    const Json::Value charged = Parse(ChargedConfirmBody(value, value));
    EXPECT_EQ(charged["sn"].asString(), value);
    EXPECT_EQ(charged["net_card_no"].asString(), value);
    EXPECT_EQ(charged.size(), 2u);
  }
}

struct ReadCase {
  bool answered;
  int status;
  std::string body;
  bool confirmed;
  // Compared only where the case does not confirm; in the confirming rows it is a filler.
  std::int32_t number;
};

// The number comes from the first step that fails. No answer gives -1, and an HTTP status other
// than 200 gives that status, so 500 with a good body is 500. After that the body's own status
// counts: 0 if it is missing, -1 if the body is no object or the status is no fitting integer.
TEST(ReadConfirmationTest, OnlyStatus200WithStatus200InTheBodyConfirms) {
  // 1e20 is a number but fits no 32-bit integer. The 5000 open brackets check that deep nesting
  // ends in -1 and not in an exception or an exhausted stack.
  const std::vector<ReadCase> cases = {
      {true, 200, R"({"status":200})", true, 0},
      {true, 200, R"({"status":200,"msg":"ok"})", true, 0},
      {false, 0, "", false, -1},
      {true, 500, R"({"status":200})", false, 500},
      {true, 200, R"({"status":0})", false, 0},
      {true, 200, R"({})", false, 0},
      {true, 200, R"({"status":404})", false, 404},
      {true, 200, R"({"status":-3})", false, -3},
      {true, 200, "not json", false, -1},
      {true, 200, "", false, -1},
      {true, 200, R"([200])", false, -1},
      {true, 200, R"("status")", false, -1},
      {true, 200, R"({"status":"200"})", false, -1},
      {true, 200, R"({"status":1e20})", false, -1},
      {true, 200, R"({"status":[200]})", false, -1},
      {true, 200, std::string(5000, '['), false, -1},
  };
  for (const ReadCase& c : cases) {
    const CloudConfirmation result = ReadConfirmation(CloudAnswer{c.answered, c.status, c.body});
    // The body is cut to 40 characters so that the long bracket case does not flood the failure
    // message.
    EXPECT_EQ(result.confirmed, c.confirmed) << c.status << " " << c.body.substr(0, 40);
    if (!c.confirmed) {
      EXPECT_EQ(result.number, c.number) << c.status << " " << c.body.substr(0, 40);
    }
  }
}

TEST(ReadConfirmationTest, ACancelledAnswerIsAbandonedAndOnlyThat) {
  CloudAnswer cancelled;
  cancelled.cancelled = true;
  const CloudConfirmation abandoned = ReadConfirmation(cancelled);
  EXPECT_FALSE(abandoned.confirmed);
  EXPECT_TRUE(abandoned.abandoned);
  // The same number as for a missing answer, so a caller can tell the two apart only by the
  // abandoned flag.
  EXPECT_EQ(abandoned.number, -1);
  for (const CloudAnswer& answer : {CloudAnswer{false, 0, ""}, CloudAnswer{true, 500, ""},
                                    CloudAnswer{true, 200, R"({"status":200})"}}) {
    EXPECT_FALSE(ReadConfirmation(answer).abandoned) << answer.status;
  }
}

// Gives each test its own site and log capture. The log is declared first, so it is capturing
// before the simulator starts and until after it is gone.
class ConfirmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test talks to a simulator
    // that did not start.
    ASSERT_TRUE(mSite.ready());
    mSite.sim().setIdentity("1001", kToken);
  }
  // Runs after each test of this fixture, so a new test that passes kToken is covered without a
  // check of its own.
  void TearDown() override { EXPECT_EQ(mLog.count(kToken), 0) << "the token reached the log"; }

  LogCapture mLog;
  CloudSite mSite;
};

TEST_F(ConfirmTest, SpendConfirmationSendsTheIdentityFieldsAndTheBody) {
  CloudClient client(mSite.options());
  const CloudConfirmation result = ConfirmSpend(client, "SN1", 300, "C\"9", "1001", kToken);

  EXPECT_TRUE(result.confirmed);
  const auto requests = mSite.sim().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/1001/api/v1/frontend/pay_card_spend_order");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("nid"), "1001");
  EXPECT_EQ(requests[0].header("token"), kToken);
  EXPECT_TRUE(requests[0].identityOk);
  // The quote in the card number must arrive escaped. The expected text comes from the body
  // function, whose exact output has its own test above.
  EXPECT_EQ(requests[0].body, SpendConfirmBody("SN1", 300, "C\"9"));
  // The lines are compared letter by letter and in order, so a change of wording in the service
  // has to be made here as well.
  EXPECT_EQ(mLog.messages(),
            (std::vector<std::string>{
                "[Info] notify center spkk success in.",
                "[Info] notify center spkk success uri:/1001/api/v1/frontend/pay_card_spend_order.",
                "[Info] notify center spkk comfirm order success."}));
}

struct SpendCase {
  int status;
  std::string body;
  // The simulator drops the connection instead of answering, so the row's status of 200 never
  // reaches the client and the number is -1.
  bool drop;
  std::int32_t number;
  std::string logLine;
};

TEST_F(ConfirmTest, EachSpendFailureHasItsNumberAndLogLine) {
  const std::vector<SpendCase> cases = {
      {500, "", false, 500, "[Error] notify center spkk comfirm order failed,status:500."},
      {200, R"({"status":0})", false, 0, "[Error] notify center spkk response error, status:0."},
      {200, R"({"msg":"x"})", false, 0, "[Error] notify center spkk response error, status:0."},
      {200, "oops", false, -1, "[Error] notify center spkk response error, rsp:oops."},
      {200, "", true, -1, "[Error] notify center spkk comfirm order failed: no answer read."},
  };
  CloudClient client(mSite.options());
  for (const SpendCase& c : cases) {
    CloudReply reply = CloudReply::answer(c.status, c.body);
    reply.drop = c.drop;
    mSite.sim().setReply("/1001/api/v1/frontend/pay_card_spend_order", reply);

    const CloudConfirmation result = ConfirmSpend(client, "SN1", 300, "C9", "1001", kToken);

    EXPECT_FALSE(result.confirmed) << c.logLine;
    EXPECT_EQ(result.number, c.number) << c.logLine;
    EXPECT_EQ(mLog.last(), c.logLine);
  }
}

TEST_F(ConfirmTest, ChargedConfirmationSendsItsRequestAndLogsNothing) {
  CloudClient client(mSite.options());
  // No reply has been set yet, so this call relies on the simulator confirming by default.
  EXPECT_TRUE(ConfirmOrderCharged(client, "SN2", "C\\7", "1001", kToken).confirmed);

  mSite.sim().setReply("/1001/api/v1/frontend/confirm_order_charged",
                       CloudReply::answer(200, R"({"status":0})"));
  // The wrong identity still goes out as given; the simulator records it as not matching, and the
  // client sees an ordinary refusal with status 0.
  const CloudConfirmation refused = ConfirmOrderCharged(client, "SN2", "C7", "1002", "wrong");
  EXPECT_FALSE(refused.confirmed);
  EXPECT_EQ(refused.number, 0);

  const auto requests = mSite.sim().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/1001/api/v1/frontend/confirm_order_charged");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The card number holds one backslash, which JSON writes as two; the raw literal shows the body
  // exactly as sent.
  EXPECT_EQ(requests[0].body, R"({"sn":"SN2", "net_card_no":"C\\7"})");
  EXPECT_TRUE(requests[0].identityOk);
  EXPECT_EQ(requests[1].header("nid"), "1002");
  EXPECT_FALSE(requests[1].identityOk);
  // Holds for the confirmed and the refused call alike: unlike the spend confirmation, this one
  // reports through its result alone.
  EXPECT_TRUE(mLog.messages().empty());
}

// A confirmation cut by the service's stop neither failed nor succeeded:
// no verdict line, and nothing at all once the client is cancelled.
TEST_F(ConfirmTest, AbandonedConfirmationsAreMarkedAndLogNoVerdict) {
  CloudReply never = CloudReply::answer(200, R"({"status":200})");
  // Far beyond the site's 5 s read time-out, so the call stays open until the cancel, which has to
  // come within those 5 s to count as the cause.
  never.delay = std::chrono::hours(1);
  mSite.sim().setReply("/1001/api/v1/frontend/pay_card_spend_order", never);
  CloudClient client(mSite.options());

  CloudConfirmation inFlight;
  // The thread writes the result and the test reads it only after the join, so it needs no lock.
  std::thread confirm([&] { inFlight = ConfirmSpend(client, "SN1", 300, "C9", "1001", kToken); });
  const auto any = [](const kqsim::CloudRequestRecord&) { return true; };
  // The cancel must meet a call that has been sent; cancelling earlier would leave no request to
  // count and would test only the later calls' path.
  ASSERT_TRUE(mSite.sim().waitForRequest(any, testing_support::kCloudWait));
  client.cancel();
  confirm.join();
  // The cancel is lasting: these two calls come back abandoned without sending anything, which is
  // why the request count stays at 1.
  const CloudConfirmation spendLater = ConfirmSpend(client, "SN2", 300, "C9", "1001", kToken);
  const CloudConfirmation chargedLater = ConfirmOrderCharged(client, "SN3", "C9", "1001", kToken);

  for (const CloudConfirmation& result : {inFlight, spendLater, chargedLater}) {
    EXPECT_FALSE(result.confirmed);
    EXPECT_TRUE(result.abandoned);
    EXPECT_EQ(result.number, -1);
  }
  EXPECT_EQ(mSite.sim().requestCount(), 1u);
  // Both lines belong to the first call, written before it was cut. The later spend call does not
  // even write its opening lines.
  EXPECT_EQ(mLog.messages(), (std::vector<std::string>{
                                "[Info] notify center spkk success in.",
                                "[Info] notify center spkk success uri:" +
                                    std::string(kSpendConfirmPath) + "."}));
}

}  // namespace
