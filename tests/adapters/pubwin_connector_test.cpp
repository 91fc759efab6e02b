// The Pubwin platform (class 3) of ChargeAdapter against the simulated
// Pubwin server over real TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake_env.h"
#include "service/adapters/charge_adapter.h"
#include "service/adapters/host_info.h"
#include "service/adapters/pubwin_connector.h"
#include "service/adapters/pubwin_socket.h"
#include "sim/pubwin/pubwin_simulator.h"
#include "tests/adapters/adapter_site.h"
#include "tests/support/deaf_listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_address.h"

namespace {

using namespace std::chrono_literals;
using kqsim::PubwinFault;

// The log prints the magic as a signed 32-bit number. The top bit of 0xAB65AB65 is set, so the
// text is "-1419400347".
const std::string kMagicText = std::to_string(static_cast<std::int32_t>(0xAB65AB65));

// The loop variable is unsigned so that bytes above 127 do not become negative indexes: 0xAB gives
// digits 10 and 11, "ab".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

class PubwinAdapterTest : public ::testing::Test {
 protected:
  PubwinAdapterTest() : mPubwin(SimOptions()) {}
  static kqsim::PubwinOptions SimOptions() {
    kqsim::PubwinOptions options;
    options.port = 0;
    options.trickleDelay = 1ms;
    return options;
  }
  void SetUp() override {
    ASSERT_TRUE(mPubwin.start());
    mPubwin.setComputers({{"PC01", "10.0.0.1", "card-1"},
                          {"", "10.0.0.2", "card-2"},
                          {"PC03", "10.0.0.3", ""},
                          {"PC04", "", "card-4"}});
    writeConf("[config]\nclass=3\naddr=127.0.0.1\nport=" + std::to_string(mPubwin.port()) + "\n");
  }
  void writeConf(const std::string& text) { testing_support::WriteChargeConf(mConfDir.path(), text); }
  std::unique_ptr<ChargeAdapter> makeAdapter(PeerTimeouts timeouts = {}) {
    AdapterContext context = testing_support::SiteContext(mConfDir.path(), mRuntime.path(), &mOutbox);
    context.timeouts = timeouts;
    context.localIp = "10.0.0.9";
    context.env = &mEnv;
    return std::make_unique<ChargeAdapter>(std::move(context));
  }
  bool markerUp() { return testing_support::ChargeMarkerHeld(mRuntime.path()); }
  std::string expectedReport() const {
    return BuildHostInfoMessage(ChargePlatform::Pubwin, "10.0.0.9",
                                {{"PC01", "10.0.0.1", "card-1", 0}, {"", "10.0.0.2", "card-2", 0}},
                                CardEncoding::Base64);
  }

  platform::FakeEnv mEnv;
  testing_support::LogCapture mLog{&mEnv};
  testing_support::TempDir mConfDir;
  testing_support::TempDir mRuntime;
  std::vector<std::string> mPosted;
  testing_support::FunctionOutbox mOutbox = testing_support::ListOutbox(&mPosted);
  kqsim::PubwinSimulator mPubwin;
};

TEST_F(PubwinAdapterTest, GoodAnswerIsReportedOnceWithCardsInBase64) {
  auto adapter = makeAdapter();
  adapter->start();
  EXPECT_TRUE(markerUp());
  // Exactly two lines come from start(), which is why the lines of the first poll are looked up
  // from index 2 on.
  EXPECT_EQ(mLog.messages(), (std::vector<std::string>{"[Info] charge adapter connect okay.",
                                                       "[Info] start charge adapter[pubwin]."}));
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_EQ(mPosted[0], expectedReport());
  EXPECT_NE(mPosted[0].find("\"card\":\"Y2FyZC0x\""), std::string::npos);
  ASSERT_EQ(mPubwin.requests().size(), 1u);
  // The header is 20 bytes, least significant byte first: magic, an 8-byte length, command and
  // flags. Length 3a is 58, the size of the JSON alone, so 20 + 58 gives the 78 bytes logged as
  // sent.
  EXPECT_EQ(Hex(mPubwin.requests()[0].bytes),
            "65ab65ab3a000000000000000870000002000000" +
                Hex(R"({"console_id":"1","handle":"0","msg_id":"0","operator":""})"));
  const auto messages = mLog.messages();
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[2], "[Info] send pubwin mark req size:78,78.");
  EXPECT_EQ(messages[3], "[Info] try to recv pubwin mark head size:20.");
  EXPECT_EQ(messages[4], "[Info] send host info:" + expectedReport() + ".");

  adapter->poll();  // the same connection asks again
  EXPECT_EQ(mPosted.size(), 2u);
  EXPECT_EQ(mPubwin.connectionCount(), 1u);
  adapter->close();
  EXPECT_FALSE(markerUp());
  EXPECT_EQ(mLog.messages().back(), "[Info] close charge adapter[pubwin].");
  // An orderly close logs this line too, so its presence alone does not mean that a connect went
  // wrong.
  EXPECT_EQ(mLog.count("[Error] charge adapter connect failed."), 1);
  // The server notices the closed socket on its own time, so this waits instead of reading the
  // count once.
  EXPECT_TRUE(mPubwin.waitForOpenConnectionCount(0, 5s));
}

struct FaultCase {
  PubwinFault fault;
  std::string line;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of FaultCase.
// Failures then show the fault's name.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << kqsim::PubwinFaultName(c.fault); }

class PubwinFaultTest : public PubwinAdapterTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PubwinFaultTest, IsLoggedDropsTheConnectionAndTheNextPollReconnects) {
  auto adapter = makeAdapter();
  adapter->start();
  // Set only after start(), so that the connect succeeds and the fault strikes the exchange.
  mPubwin.setFault(GetParam().fault);
  adapter->poll();
  std::string line = GetParam().line;
  // The size of the simulator's body is known only at run time, so the placeholder is filled in
  // here. The division rounds down: 151 bytes would give 75.
  if (const auto half = line.find("{half}"); half != std::string::npos) {
    line.replace(half, 6, std::to_string(mPubwin.answerBody().size() / 2));
  }
  EXPECT_EQ(mLog.count(line), 1) << mLog.last();
  // The other faults end the exchange in the header, so a body error there would mean that the
  // reader went on too far.
  if (GetParam().fault != PubwinFault::CloseMidBody) {
    EXPECT_EQ(mLog.count("recv pubwin body failed"), 0);  // no body was waited for
  }
  EXPECT_EQ(mLog.last(), "[Error] charge adapter connect failed.");
  EXPECT_FALSE(markerUp());
  EXPECT_TRUE(mPosted.empty());
  EXPECT_TRUE(mPubwin.waitForOpenConnectionCount(0, 5s));

  mPubwin.setFault(PubwinFault::None);
  // A poll that finds no connection spends itself on connecting and sends no request, hence
  // nothing posted until the poll after it.
  adapter->poll();  // reconnects only
  EXPECT_TRUE(markerUp());
  EXPECT_TRUE(mPubwin.waitForConnectionCount(2, 5s));
  EXPECT_TRUE(mPosted.empty());
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_EQ(mPosted[0], expectedReport());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PubwinFaultTest,
    ::testing::Values(
        FaultCase{PubwinFault::WrongMagic, "[Error] recv pubwin head mark failed:0"},
        // Refused from the header alone: the simulator sends no body at all.
        FaultCase{PubwinFault::OversizeLength, "[Error] recv pubwin head mark failed:" + kMagicText},
        FaultCase{PubwinFault::Silence,
                  "[Error] recv pubwin head mark failed:0," + std::to_string(PubwinSocket::kTimedOut)},
        FaultCase{PubwinFault::CloseMidHeader,
                  "[Error] recv pubwin head mark failed:10," + std::to_string(PubwinSocket::kConnectionReset)},
        // {half}: half the body, filled in by the test.
        FaultCase{PubwinFault::CloseMidBody,
                  "[Error] recv pubwin body failed:{half}, " + std::to_string(PubwinSocket::kConnectionReset)}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      std::string name;
      // GoogleTest accepts only letters, digits and underscores in these names, so hyphens are
      // taken out.
      for (char c : std::string(kqsim::PubwinFaultName(info.param.fault))) {
        if (c != '-') name += c;
      }
      return name;
    });

TEST_F(PubwinAdapterTest, BodySplitOverManySmallWritesIsReported) {
  mPubwin.setFault(PubwinFault::Trickle);
  auto adapter = makeAdapter();
  adapter->start();
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_EQ(mPosted[0], expectedReport());
}

TEST_F(PubwinAdapterTest, BodyJustBelowFourMebibytesIsRead) {
  const std::string body = R"({"body":[{"computer_name":"PC01","ip":"10.0.0.1","card_id":"card-1"}]})";
  // Spaces after the JSON are legal, so they pad the body to 0x3FFFFF, 4194303 bytes, the largest
  // length accepted, without changing its meaning.
  mPubwin.setBody(body + std::string(0x3FFFFF - body.size(), ' '));
  auto adapter = makeAdapter();
  adapter->start();
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_NE(mPosted[0].find("\"machines\":[{\"card\":\"Y2FyZC0x\",\"host\":\"PC01\",\"ip\":\"10.0.0.1\"}]"),
            std::string::npos);
  EXPECT_TRUE(markerUp());
}

TEST_F(PubwinAdapterTest, UnusableAnswersKeepTheConnection) {
  // All three answers are framed correctly and fail only in their content. The stream is therefore
  // still in step, and the connection can serve the next request.
  const struct {
    PubwinFault fault;
    std::string body;
    std::string line;
  } kCases[] = {
      {PubwinFault::ZeroLength, "", "[Error] charge adapter[pubwin] parse host info failed."},
      {PubwinFault::None, "not json", "[Error] charge adapter[pubwin] parse host info failed."},
      {PubwinFault::None, R"({"body":{"computer_name":"PC01"}})",
       "[Error] charge adapter[pubwin] parse host info exception:body is not an array."},
  };
  auto adapter = makeAdapter();
  adapter->start();
  for (const auto& c : kCases) {
    mPubwin.setFault(c.fault);
    mPubwin.setBody(c.body);
    adapter->poll();
    EXPECT_EQ(mLog.last(), c.line);
  }
  EXPECT_TRUE(markerUp());
  EXPECT_TRUE(mPosted.empty());
  EXPECT_EQ(mPubwin.connectionCount(), 1u);
  mPubwin.setFault(PubwinFault::None);
  // Removes the replaced body, so the simulator gives a usable answer again on the same
  // connection.
  mPubwin.setBody(std::nullopt);
  adapter->poll();
  EXPECT_EQ(mPosted.size(), 1u);
}

TEST_F(PubwinAdapterTest, WithoutAddressEveryPollFailsAtOnce) {
  writeConf("[config]\nclass=3\nport=" + std::to_string(mPubwin.port()) + "\n");
  auto adapter = makeAdapter();
  adapter->start();
  adapter->poll();
  adapter->poll();
  // One failure from start() and one from each of the two polls.
  EXPECT_EQ(mLog.count("[Error] charge adapter connect failed."), 3);
  EXPECT_FALSE(markerUp());
  EXPECT_TRUE(mPosted.empty());
  EXPECT_EQ(mPubwin.connectionCount(), 0u);
}

TEST_F(PubwinAdapterTest, ACorrectedChargeConfCountsAtTheNextReconnect) {
  writeConf("[config]\nclass=3\nport=" + std::to_string(mPubwin.port()) + "\n");
  auto adapter = makeAdapter();
  adapter->start();
  EXPECT_FALSE(markerUp());
  writeConf("[config]\nclass=3\naddr=127.0.0.1\nport=" + std::to_string(mPubwin.port()) + "\n");
  // Rereads charge.conf and connects. The report follows with the second poll, still on the first
  // connection the server has seen.
  adapter->poll();
  EXPECT_TRUE(markerUp());
  adapter->poll();
  EXPECT_EQ(mPosted.size(), 1u);
  EXPECT_EQ(mPubwin.connectionCount(), 1u);
}

TEST_F(PubwinAdapterTest, PortOutsideTheTcpRangeIsNotWrapped) {
  // Cut to 16 bits, this number would be the simulator's own port and the connect would succeed.
  // The count of zero shows that the adapter does not do so, unlike the class 3 detection probe.
  writeConf("[config]\nclass=3\naddr=127.0.0.1\nport=" + std::to_string(mPubwin.port() + 65536) + "\n");
  auto adapter = makeAdapter();
  adapter->start();
  EXPECT_FALSE(markerUp());
  EXPECT_EQ(mPubwin.connectionCount(), 0u);
}

TEST(PubwinDefaultPort, IsElevenThousandFifteen) {
  kqsim::PubwinOptions options;
  // The default port, on an address of this run's own.
  options.address = testing_support::FreeLoopbackAddress({11015});
  kqsim::PubwinSimulator pubwin(options);
  ASSERT_TRUE(pubwin.start());
  ASSERT_EQ(pubwin.port(), 11015);
  testing_support::TempDir conf;
  testing_support::TempDir runtime;
  std::ofstream(conf.path() / "charge.conf") << "[config]\nclass=3\naddr=" << options.address << "\n";
  AdapterContext context;
  context.chargeConf = conf.path() / "charge.conf";
  context.runtimeDir = runtime.path();
  ChargeAdapter adapter(std::move(context));
  adapter.start();
  EXPECT_TRUE(testing_support::ChargeMarkerHeld(runtime.path()));
  EXPECT_TRUE(pubwin.waitForConnectionCount(1, 5s));
}

TEST_F(PubwinAdapterTest, ConnectThatNeverCompletesGivesUpAfterThreeSeconds) {
  // The default port, on an address of this run's own.
  const std::string address = testing_support::FreeLoopbackAddress({11015});
  testing_support::DeafListener deaf(address, 11015);
  ASSERT_TRUE(deaf.ready());
  writeConf("[config]\nclass=3\naddr=" + address + "\n");
  auto adapter = makeAdapter();
  const auto begin = std::chrono::steady_clock::now();
  adapter->start();
  const auto took = std::chrono::steady_clock::now() - begin;
  if (took < 1s && !markerUp()) GTEST_SKIP() << "this system refuses a full accept queue at once";
  EXPECT_GE(took, PubwinConnector::kTimeout - 100ms);
  EXPECT_LT(took, PubwinConnector::kTimeout + 2s);
  EXPECT_FALSE(markerUp());
  EXPECT_EQ(mLog.count("[Error] charge adapter connect failed."), 1);
}

// A server that sends its answer a byte at a time, each byte well within the
// per-read limit, would otherwise hold the periodic thread for as long as it
// likes (a 4 MB body at a byte every 2.5 s: four months).
TEST_F(PubwinAdapterTest, TrickledAnswerEndsAtTheExchangeDeadline) {
  mPubwin.setFault(PubwinFault::Trickle);
  const std::string body = R"({"body":[]})";
  mPubwin.setBody(body + std::string(0x3FFFFF - body.size(), ' '));
  // Bytes keep arriving, so the 3 s limit does not run out. The 500 ms limit covers the whole
  // exchange and is the one expected to end it.
  auto adapter = makeAdapter(PeerTimeouts{std::chrono::seconds(3), std::chrono::milliseconds(500)});
  adapter->start();
  ASSERT_TRUE(markerUp());

  adapter->poll();

  // Mostly in the body; on a busy machine the header may already take longer.
  const auto lines = mLog.messages();
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("[Error] recv pubwin body failed:", 0) == 0 ||
           line.rfind("[Error] recv pubwin head mark failed:", 0) == 0;
  });
  ASSERT_NE(failed, lines.end()) << mLog.last();
  // find_last_of looks for either character, not for the pair, so the text after it is the error
  // number in both formats: "failed:10,7" and "failed:34, 7" both give "7".
  EXPECT_EQ(failed->substr(failed->find_last_of(", ") + 1), std::to_string(PubwinSocket::kTimedOut)) << *failed;
  EXPECT_EQ(mLog.last(), "[Error] charge adapter connect failed.");
  EXPECT_FALSE(markerUp());
  EXPECT_TRUE(mPosted.empty());
  EXPECT_TRUE(mPubwin.waitForOpenConnectionCount(0, 5s));
}

}  // namespace
