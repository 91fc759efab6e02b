// The charge-configuration fetch against the cloud simulator: request,
// signature, every answer case and its log line.
#include "service/cloud/charge_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_env.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using kqsim::CloudReply;
using testing_support::CloudSite;
using testing_support::LogCapture;

// Fetches the charge configuration with the real client over TLS from a local simulator, then
// compares the return value, the flags word and the log. The fixture holds what the tests share: a
// captured log, one simulator, a clock fixed at kNow so that signatures can be predicted, and a
// flags word that a fetch may overwrite or leave alone. A test scripts the reply first, then
// fetches, then reads the log and the simulator's record of requests. Signing and the reading of
// an answer are also tested directly, without a request.
constexpr std::time_t kNow = 1700000000;
constexpr char kToken[] = "S3cr3t-T0k3n";

class ChargeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mSite.ready());
    mSite.sim().setIdentity("1001", kToken);
    mEnv.setWall(kNow);
  }
  // Runs after each test of the fixture, so this token in the log fails a test even if its body
  // checks something else.
  void TearDown() override { EXPECT_EQ(mLog.count(kToken), 0) << "the token reached the log"; }

  // Builds a new client on each call and lets the result land in the shared mFlags. Tests that
  // change the options or cancel the client call FetchChargeConfig themselves.
  bool fetch(const std::string& nid = "1001", const std::string& token = kToken) {
    CloudClient client(mSite.options());
    return FetchChargeConfig(client, nid, token, mEnv, &mFlags);
  }
  std::string configUrl() const { return mSite.url() + "/api/v1/jf_conf"; }

  LogCapture mLog;
  CloudSite mSite;
  platform::FakeEnv mEnv;
  // 5 is 1 for the flag plus 4 for item 3. Being neither 0 nor 1, it shows whether a refused
  // answer reset the flags.
  std::atomic<std::int32_t> mFlags{5};  // a previous fetch's value
};

// The expected bodies elsewhere mostly come from ChargeConfigBody itself; these literals catch a
// change in the signing that such comparisons would follow without notice.
TEST(ChargeConfigSignTest, SignsNidTimeAndTokenInNameOrder) {
  EXPECT_EQ(ChargeConfigSign("1001", "1700000000", "abc"), "76ec975ba17c75a722ec2d349998854b");
  EXPECT_EQ(ChargeConfigSign("", "1700000000", ""), "f0762554e1b7e04c3abee47d81da239d");
  EXPECT_EQ(ChargeConfigBody("1001", "1700000000", "abc"),
            "nid=1001&time=1700000000&token=abc&sign=76ec975ba17c75a722ec2d349998854b");
}

TEST_F(ChargeConfigTest, SendsTheSignedFormAndLogsItWithTheTokenAndSignMasked) {
  ASSERT_TRUE(fetch());

  const auto requests = mSite.sim().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/jf_conf");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, ChargeConfigBody("1001", "1700000000", kToken));
  EXPECT_TRUE(requests[0].signatureOk);
  EXPECT_TRUE(requests[0].identityOk);
  EXPECT_EQ(requests[0].header("nid"), "");
  EXPECT_EQ(requests[0].header("token"), "");
  EXPECT_EQ(mLog.count("[Info] request charge config interface request:nid=1001&time=1700000000"
                       "&token=********&sign=********."), 1);
  EXPECT_EQ(mLog.count("request charge config interface response:{\"flag\":1,\"msg\":\"1,2,3\"}."), 1);
}

// With nid and time beside it, the sign would let a reader of the log test
// guesses of the token offline.
TEST_F(ChargeConfigTest, TheRequestLogLineNeverShowsTheSign) {
  // A token of twelve characters, of one and of none: the log line must come out the same for all
  // three, so the mask does not give away the length.
  const std::vector<std::string> tokens = {kToken, "t", ""};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    mSite.sim().setIdentity("1001", token);
    ASSERT_TRUE(fetch("1001", token));
    const std::string sign = ChargeConfigSign("1001", "1700000000", token);
    // Proves that the sign did go out, so its absence from the log is not due to its absence from
    // the request.
    EXPECT_EQ(mSite.sim().requests().back().body, ChargeConfigBody("1001", "1700000000", token));
    EXPECT_EQ(mLog.count(sign), 0) << "the sign reached the log";
    // The log keeps growing over the rounds and the line is identical for each token, so the count
    // must equal the round: index 0 expects 1, index 2 expects 3. The subtraction works because
    // token refers into the vector.
    EXPECT_EQ(mLog.count("[Info] request charge config interface request:nid=1001&time=1700000000"
                         "&token=********&sign=********."),
              static_cast<int>(&token - tokens.data()) + 1);
  }
}

TEST_F(ChargeConfigTest, BeforeAnyIdentitySendsEmptyNidAndToken) {
  mSite.sim().setIdentity("", "");
  ASSERT_TRUE(fetch("", ""));
  const auto requests = mSite.sim().requests();
  ASSERT_EQ(requests.size(), 1u);
  // Empty values keep their names in the form and are still signed; the digest is the one pinned
  // for empty inputs in the signing test.
  EXPECT_EQ(requests[0].body, "nid=&time=1700000000&token=&sign=f0762554e1b7e04c3abee47d81da239d");
  EXPECT_TRUE(requests[0].signatureOk);
}

struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  bool refreshed;
  std::int32_t flags;      // expected afterwards (5 = unchanged)
  std::string logLine;     // expected once; empty: none of the error lines
};

TEST_F(ChargeConfigTest, EveryAnswerCaseGivesItsFlagsAndLogLine) {
  // An accepted answer gives 1, plus 2 if msg lists item 2, plus 4 if it lists item 3: "1,2,3"
  // gives 1 + 2 + 4 = 7, while "3,3" sets the same bit twice and gives 5. Items are compared whole
  // and untrimmed, so "12" and " 2" add nothing. A missing flag reads as 0, a member of the wrong
  // type ends as an exception, and a status of 500 is refused although its body would be
  // acceptable.
  const std::vector<AnswerCase> cases = {
      {"all items", 200, R"({"flag":1,"msg":"1,2,3"})", true, 7, ""},
      {"item 2", 200, R"({"flag":1,"msg":"2"})", true, 3, ""},
      {"item 3 twice", 200, R"({"flag":1,"msg":"3,3"})", true, 5, ""},
      {"empty msg", 200, R"({"flag":1,"msg":""})", true, 1, ""},
      {"item 1", 200, R"({"flag":1,"msg":"1"})", true, 1, ""},
      {"item 12", 200, R"({"flag":1,"msg":"12"})", true, 1, ""},
      {"blank before 2", 200, R"({"flag":1,"msg":" 2"})", true, 1, ""},
      {"extra commas", 200, R"({"flag":1,"msg":",,2,,"})", true, 3, ""},
      {"no msg", 200, R"({"flag":1})", true, 1, ""},
      {"other members", 200, R"({"flag":1,"msg":"3","x":[1]})", true, 5, ""},
      {"flag 0", 200, R"({"flag":0,"msg":"2,3"})", false, 5, "[Error] parse charge config flag error:0."},
      {"no flag", 200, R"({"msg":"2,3"})", false, 5, "[Error] parse charge config flag error:0."},
      {"flag 2", 200, R"({"flag":2,"msg":"2"})", false, 5, "[Error] parse charge config flag error:2."},
      {"msg array", 200, R"({"flag":1,"msg":["2"]})", false, 5,
       "[Error] parse charge config exception occur."},
      {"flag text", 200, R"({"flag":"1","msg":"2"})", false, 5,
       "[Error] parse charge config exception occur."},
      {"root array", 200, R"([1])", false, 5, "[Error] parse charge config exception occur."},
      {"status 500", 500, R"({"flag":1,"msg":"2"})", false, 5,
       "[Error] request charge config perform failed:[" + configUrl() + "][500]."},
      {"status 404", 404, "", false, 5,
       "[Error] request charge config perform failed:[" + configUrl() + "][404]."},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted rows overwrite the flags, so each row starts again from the value that means
    // unchanged.
    mFlags = 5;
    mSite.sim().setReply("/api/v1/jf_conf", CloudReply::answer(c.status, c.body));
    const std::size_t before = mLog.lines().size();

    EXPECT_EQ(fetch(), c.refreshed);

    EXPECT_EQ(mFlags.load(), c.flags);
    std::vector<std::string> lines = mLog.messages();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    int errors = 0;
    for (const std::string& line : lines) errors += line.rfind("[Error]", 0) == 0;
    EXPECT_EQ(errors, c.logLine.empty() ? 0 : 1);
    if (!c.logLine.empty()) {
      EXPECT_EQ(lines.back(), c.logLine);
    }
  }
}

TEST_F(ChargeConfigTest, AnswerThatIsNotJsonLogsTheParserTextOnOneLine) {
  // 5000 opening brackets nest far deeper than a real answer; the parser must refuse them with an
  // ordinary error rather than exhaust the stack.
  const std::vector<std::string> bodies = {"not json", "", std::string(5000, '[')};
  for (const std::string& body : bodies) {
    mSite.sim().setReply("/api/v1/jf_conf", CloudReply::answer(200, body));
    EXPECT_FALSE(fetch());
    if (body == "not json") {
      // One stop ends the parser's own text, the other ends the log line.
      EXPECT_EQ(mLog.last(), "[Error] parse charge config flag error:* Line 1, Column 1 "
                             "Syntax error: value, object or array expected..");
    }
    const std::string last = mLog.last();
    EXPECT_EQ(last.rfind("[Error] parse charge config flag error:", 0), 0u) << last;
    EXPECT_GT(last.size(), std::string("[Error] parse charge config flag error:.").size()) << last;
    EXPECT_EQ(last.find('\n'), std::string::npos) << last;
    EXPECT_EQ(mFlags.load(), 5);
  }
}

TEST_F(ChargeConfigTest, NoAnswerLogsTheFullUrl) {
  // Taken before the stop, because the URL contains the port of the running simulator.
  const std::string url = configUrl();
  mSite.sim().stop();
  EXPECT_FALSE(fetch());
  EXPECT_EQ(mLog.last(), "[Error] request charge config perform failed:[" + url + "]: connection failed.");
  EXPECT_EQ(mFlags.load(), 5);
}

// A cloud whose certificate the configured roots do not vouch for: the
// line says so.
TEST_F(ChargeConfigTest, ACertificateRefusedGivesTheVerificationResult) {
  testing_support::CloudSite stranger;
  ASSERT_TRUE(stranger.ready());
  CloudClientOptions options = mSite.options();
  options.caFile = stranger.pki().caFile.string();
  CloudClient client(options);
  EXPECT_FALSE(FetchChargeConfig(client, "1001", "tok", mEnv, &mFlags));
  EXPECT_EQ(mLog.last(), "[Error] request charge config perform failed:[" + configUrl() +
                             "]: TLS certificate verification failed: unable to get local issuer "
                             "certificate.");
}

// Cut by the service's stop: no failure of the cloud's is logged.
TEST_F(ChargeConfigTest, AFetchCutByTheStopLogsItsAbandonmentNotAFailure) {
  CloudReply never = CloudReply::answer(200, R"({"flag":1,"msg":"2"})");
  never.delay = std::chrono::hours(1);
  mSite.sim().setReply("/api/v1/jf_conf", never);
  CloudClient client(mSite.options());
  bool refreshed = true;
  std::thread fetching(
      [&] { refreshed = FetchChargeConfig(client, "1001", kToken, mEnv, &mFlags); });
  const auto any = [](const kqsim::CloudRequestRecord&) { return true; };
  // The cancel has to meet a request already under way; without the wait it could come before the
  // fetch had sent anything.
  ASSERT_TRUE(mSite.sim().waitForRequest(any, testing_support::kCloudWait));
  client.cancel();
  // refreshed is a plain bool written by the thread, so it may be read after the join, not before.
  fetching.join();

  EXPECT_FALSE(refreshed);
  EXPECT_EQ(mFlags.load(), 5);
  EXPECT_EQ(mLog.last(), "[Warning] request charge config abandoned at stop.");
  EXPECT_EQ(mLog.count("[Error]"), 0);
}

TEST_F(ChargeConfigTest, RedirectIsFollowedToTheFinalAnswer) {
  // A 307 keeps method and body, so the signed form arrives unchanged at the second path.
  mSite.sim().setReply("/api/v1/jf_conf", CloudReply::redirect("/v2/jf_conf", 307));
  mSite.sim().setReply("/v2/jf_conf", CloudReply::answer(200, R"({"flag":1,"msg":"2"})"));
  EXPECT_TRUE(fetch());
  EXPECT_EQ(mFlags.load(), 3);
  const auto requests = mSite.sim().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body);
}

// The answer's reading alone, as the fuzzer calls it: no request, the same
// verdicts as after a status 200.
TEST_F(ChargeConfigTest, AnswerIsReadWithoutARequest) {
  EXPECT_TRUE(ApplyChargeConfigAnswer(R"({"flag":1,"msg":"3,2"})", &mFlags));
  EXPECT_EQ(mFlags.load(), 7);
  for (const char* body : {"[]", "{", R"({"flag":0,"msg":"2"})", R"({"flag":1,"msg":[]})"}) {
    EXPECT_FALSE(ApplyChargeConfigAnswer(body, &mFlags)) << body;
    // A refusal leaves the 7 in place; the flags are not cleared first.
    EXPECT_EQ(mFlags.load(), 7) << body;
  }
}

}  // namespace
