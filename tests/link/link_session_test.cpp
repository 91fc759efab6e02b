// The link session against the relay simulator: what leaves the outgoing
// queue, and when, across link losses.
#include "service/link/link_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <ostream>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/fake_env.h"
#include "platform/net.h"
#include "service/link/cafe_identity.h"
#include "service/link/net_websocket_client.h"
#include "sim/relay/relay_simulator.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitUntil;

std::string Reply(int number, std::size_t padding = 0) {
  return R"({"data":{"n":)" + std::to_string(number) + R"(,"pad":")" + std::string(padding, 'x') +
         R"(","sn":"S)" + std::to_string(number) + R"("},"type":"forward"})";
}
std::string Report(int number) { return R"({"data":{"n":)" + std::to_string(number) + R"(},"type":"chhost"})"; }
int NumberOf(const std::string& text) { return std::stoi(text.substr(text.find(":", 9) + 1)); }
std::vector<int> Range(int from, int to) {
  std::vector<int> numbers;
  for (int i = from; i < to; ++i) numbers.push_back(i);
  return numbers;
}

// What the log says about the sends of each text, by its number.
struct SendLog {
  std::map<int, int> okay;
  std::map<int, int> failed;
};

// A relay that records on which of its connections each text arrived.
class LinkSessionTest : public ::testing::Test {
 protected:
  LinkSessionTest() { useRelay(0); }
  ~LinkSessionTest() override {
    if (mSession) mSession->stopWatchdog();
    mSession.reset();
  }

  void useRelay(int receiveBuffer) {
    kqsim::RelayOptions options;
    options.sendToken = false;
    options.receiveBuffer = receiveBuffer;
    options.observer.onOpen = [this](const kqsim::RelayConnectionInfo&) {
      std::lock_guard<std::mutex> hold(mMutex);
      ++mOpened;
    };
    options.observer.onMessage = [this](const std::string&) {
      std::lock_guard<std::mutex> hold(mMutex);
      mArrivedOn.push_back(mOpened);
      mChanged.notify_all();
    };
    mRelay = std::make_unique<kqsim::RelaySimulator>(options);
    // Bind now so the session knows the port; the link comes up later.
    EXPECT_TRUE(mRelay->start());
    mRelay->stop();
  }
  void startSession(std::function<int(const std::string&)> sendFault = {},
                    NetWebSocketKeepAlive keepAlive = {}) {
    LinkConfig config;
    config.relayIp = *platform::ParseIpv4("127.0.0.1");
    config.relayPort = mRelay->port();
    config.localIp = [] { return std::string("10.0.0.5"); };
    config.watchdogPeriod = 100ms;
    config.sendFault = std::move(sendFault);
    config.reconnects = mReconnects;
    config.keepAlive = keepAlive;
    mSession = std::make_unique<LinkSession>(config, LinkHandlers{}, *platform::Env::Default());
    mSession->findLocalIp();
    mSession->connect();
    mSession->startWatchdog();
  }
  bool waitArrived(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> hold(mMutex);
    return mChanged.wait_for(hold, timeout, [&] { return mArrivedOn.size() >= count; });
  }
  bool waitForText(int number, std::chrono::milliseconds timeout = 60s) {
    return mRelay
        ->waitForMessage([number](const std::string& text) { return NumberOf(text) == number; }, timeout)
        .has_value();
  }
  std::vector<int> received() const {
    std::vector<int> numbers;
    for (const auto& text : mRelay->messages()) numbers.push_back(NumberOf(text));
    return numbers;
  }
  std::vector<int> arrivedOn() {
    std::lock_guard<std::mutex> hold(mMutex);
    return mArrivedOn;
  }
  SendLog sendLog() const {
    SendLog log;
    for (const auto& line : mLog.messages()) {
      if (line.find("reply result msg:") == std::string::npos) continue;
      const int number = NumberOf(line.substr(line.find('{')));
      if (line.find("=>okay.") != std::string::npos) ++log.okay[number];
      if (line.find("=>failed.") != std::string::npos) ++log.failed[number];
    }
    return log;
  }

  testing_support::LogCapture mLog;
  Metrics mMetrics;
  Metrics::Counter mReconnects = mMetrics.counter("reconnects_total", "Reconnects.");
  std::unique_ptr<kqsim::RelaySimulator> mRelay;
  std::unique_ptr<LinkSession> mSession;
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mOpened = 0;
  std::vector<int> mArrivedOn;  // per arrived text, how many connections had opened
};

TEST_F(LinkSessionTest, LinkDropInTheMiddleOfADrainKeepsTheRestInOrder) {
  constexpr int kTexts = 3000;
  startSession();
  for (int i = 0; i < kTexts; ++i) mSession->postLinkMessage(Reply(i, 2048));
  ASSERT_TRUE(mRelay->start());
  // Drop the link as soon as the drain has begun to arrive.
  ASSERT_TRUE(waitArrived(1));
  ASSERT_TRUE(mRelay->dropConnection());
  ASSERT_TRUE(waitForText(kTexts - 1));

  // Once each and in order; texts handed to the dropped connection may be lost
  // with it, but none that failed its send.
  const std::vector<int> numbers = received();
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
  std::vector<bool> arrived(kTexts, false);
  for (int number : numbers) arrived[number] = true;
  const SendLog log = sendLog();
  for (int i = 0; i < kTexts; ++i) {
    EXPECT_TRUE(log.okay.count(i) || arrived[i]) << "text " << i << " was not sent and never arrived";
    EXPECT_LE(log.okay.count(i) ? log.okay.at(i) : 0, 1) << "text " << i << " was handed over twice";
  }
  const std::vector<int> connections = arrivedOn();
  EXPECT_EQ(connections.front(), 1);
  EXPECT_EQ(connections.back(), 2) << "the link did not drop during the drain";
}

// The seam fails the sends of one text while the link stays open, as the
// library does for a connection that is gone before the client has heard
// of it, or as it does for a text it refuses for itself.
struct SendFaultCase {
  const char* what;
  int result;
  int failures;  // of text kFaulty; kAlways: every one
  bool dropped;
};
constexpr int kFaulty = 7;
constexpr int kAlways = -1;
void PrintTo(const SendFaultCase& fault, std::ostream* out) { *out << fault.what; }

class LinkSessionSendFaultTest : public LinkSessionTest, public ::testing::WithParamInterface<SendFaultCase> {};

TEST_P(LinkSessionSendFaultTest, AFailedSendKeepsTheTextFirstWhileTheLinkReadsOpen) {
  constexpr int kTexts = 20;
  const SendFaultCase& fault = GetParam();
  std::atomic<int> attempts{0};
  startSession([&](const std::string& text) {
    if (NumberOf(text) != kFaulty) return 0;
    const int attempt = ++attempts;
    return fault.failures == kAlways || attempt <= fault.failures ? fault.result : 0;
  });
  ASSERT_TRUE(mRelay->start());
  ASSERT_TRUE(mRelay->waitForOpenConnectionCount(1, 10s));
  for (int i = 0; i < kTexts; ++i) mSession->postLinkMessage(Reply(i));
  ASSERT_TRUE(waitForText(kTexts - 1));

  std::vector<int> expected = Range(0, kTexts);
  if (fault.dropped) expected.erase(expected.begin() + kFaulty);
  EXPECT_EQ(received(), expected);
  const SendLog log = sendLog();
  const int failed = fault.dropped ? LinkSession::kMaxFailedSends : fault.failures;
  EXPECT_EQ(log.failed.count(kFaulty) ? log.failed.at(kFaulty) : 0, failed);
  EXPECT_EQ(log.failed.size(), 1u);
  EXPECT_EQ(mLog.count("[Error] drop link message sn:S7 after 3 failed sends."), fault.dropped ? 1 : 0);
  EXPECT_EQ(mRelay->connectionCount(), 1u) << "the link did not stay up";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LinkSessionSendFaultTest,
    ::testing::Values(SendFaultCase{"connection gone", NetWebSocketClient::kConnectionNotOpen, 5, false},
                      SendFaultCase{"link state closed", NetWebSocketClient::kNotOpen, 4, false},
                      SendFaultCase{"text refused twice", NetWebSocketClient::kTextTooLarge, 2, false},
                      SendFaultCase{"text refused for good", NetWebSocketClient::kTextTooLarge, kAlways, true},
                      SendFaultCase{"gone connection never counts", NetWebSocketClient::kConnectionNotOpen,
                                    LinkSession::kMaxFailedSends + 2, false}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Texts the client really refuses: each is dropped after its third failed
// pass, named in the log, and what follows it still leaves in order.
TEST_F(LinkSessionTest, ATextNoConnectionTakesIsDroppedAfterThreeFailedSends) {
  const struct {
    std::string text;
    std::string name;
  } refused[] = {
      {R"({"data":{"n":1,"msg":")" + std::string("\xff\xfe") + R"(","sn":"S-not-utf8"},"type":"forward"})",
       "sn:S-not-utf8"},
      {R"({"data":{"n":2,"pad":")" + std::string(NetWebSocketClient::kMaxTextBytes, 'x') +
           R"("},"type":"forward"})",
       "type:forward"},
  };
  startSession();
  ASSERT_TRUE(mRelay->start());
  ASSERT_TRUE(mRelay->waitForOpenConnectionCount(1, 10s));
  mSession->postLinkMessage(Reply(0));
  for (const auto& text : refused) mSession->postLinkMessage(text.text);
  mSession->postLinkMessage(Reply(3));
  ASSERT_TRUE(waitForText(3));

  EXPECT_EQ(received(), (std::vector<int>{0, 3}));
  for (const auto& text : refused) {
    EXPECT_EQ(mLog.count("[Error] drop link message " + text.name + " after 3 failed sends."), 1) << text.name;
  }
  EXPECT_EQ(sendLog().failed, (std::map<int, int>{{1, 3}, {2, 3}}));
  EXPECT_EQ(mRelay->connectionCount(), 1u);
}

// A relay that stops reading and then cuts the connection without a close
// frame takes with it only what was in flight: the client's window and the
// socket buffers on the way. The rest waited in the queue and arrives after
// the reconnect.
TEST_F(LinkSessionTest, ARelayThatStopsReadingAndCutsLosesAtMostTheWindow) {
  constexpr int kTexts = 3000;
  constexpr std::size_t kPadding = 2000;
  constexpr int kReceiveBuffer = 64 * 1024;
  useRelay(kReceiveBuffer);
  startSession();
  ASSERT_TRUE(mRelay->start());
  ASSERT_TRUE(mRelay->waitForOpenConnectionCount(1, 10s));
  ASSERT_TRUE(mRelay->pauseReading());
  for (int i = 0; i < kTexts; ++i) mSession->postLinkMessage(Reply(i, kPadding));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return mLog.count("send to kqtransform stalled") > 0; }, 60s));
  const int handedBeforeCut = static_cast<int>(sendLog().okay.size());
  ASSERT_TRUE(mRelay->dropConnection());
  ASSERT_TRUE(waitForText(kTexts - 1));

  const std::vector<int> numbers = received();
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
  std::vector<bool> arrived(kTexts, false);
  for (int number : numbers) arrived[number] = true;
  const SendLog log = sendLog();
  int lost = 0;
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_EQ(log.okay.count(i), 1u) << "text " << i << " was never handed over";
    lost += !arrived[i];
  }
  const std::size_t textBytes = Reply(kTexts - 1, kPadding).size();
  // The window and the two socket buffers (each doubled by the system), the
  // read the relay had begun when it stopped, and a margin for the window the
  // relay's side advertises, which is rounded to its scale and was seen to
  // run 12 KiB past the buffers on a loaded machine.
  constexpr std::size_t kRelayRead = 16 * 1024;
  constexpr std::size_t kAdvertisedSlack = 32 * 1024;
  const std::size_t inFlight = NetWebSocketClient::kSendWindow + textBytes +
                               2 * NetWebSocketClient::kSocketSendBuffer + 2 * kReceiveBuffer +
                               kRelayRead + kAdvertisedSlack;
  EXPECT_LE(lost * textBytes, inFlight) << lost << " texts lost";
  EXPECT_LT(handedBeforeCut, kTexts / 2) << "the backlog was handed to the connection";
  std::printf("relay stopped reading, then cut: %d of %d texts handed over before the cut, %d lost\n",
              handedBeforeCut, kTexts, lost);
}

// A relay that keeps the connection but answers nothing (a frozen process)
// is noticed by its unanswered ping: the link is cut, counts as lost with
// the usual lines, and the watchdog connects again.
TEST_F(LinkSessionTest, ARelayThatAnswersNoPingIsCutAndReconnected) {
  NetWebSocketKeepAlive keepAlive;
  keepAlive.pingPeriod = 200ms;
  // Long enough that a relay slowed by a loaded machine (a sanitizer build
  // beside other work) still answers in time before it stops reading.
  keepAlive.pongTimeout = 1000ms;
  startSession({}, keepAlive);
  ASSERT_TRUE(mRelay->start());
  ASSERT_TRUE(mRelay->waitForOpenConnectionCount(1, 10s));
  ASSERT_TRUE(mRelay->pauseReading());
  ASSERT_TRUE(mRelay->waitForConnectionCount(2, 20s));

  // The first line holding text at index from or later.
  const std::vector<std::string> lines = mLog.messages();
  const auto at = [&](const std::string& text, std::ptrdiff_t from) {
    return std::find_if(lines.begin() + from, lines.end(), [&](const std::string& line) {
             return line.find(text) != std::string::npos;
           }) - lines.begin();
  };
  const auto cut = at("[Warning] kqtransform answered no ping within 1000 ms, cut the connection.", 0);
  const auto closed = at("[Info] disconnect with kqtransform.", 0);
  // The session started before the relay: lost lines came before the link too.
  const auto lost = at("[Warning] connect with kqtranform lost, now reconnect.mLocation:ws://127.0.0.1:", closed);
  ASSERT_LT(lost, static_cast<std::ptrdiff_t>(lines.size())) << "no lost line after the cut";
  EXPECT_LT(cut, closed);
  EXPECT_TRUE(WaitUntil([&] { return mLog.count("[Info] connect with kqtransform success.") == 2; }, 10s));
}

TEST_F(LinkSessionTest, OnlyTheNewestWaitingHostReportLeavesAfterTheReconnect) {
  startSession();
  for (int i = 0; i < 10; ++i) mSession->postLinkMessage(Report(i));
  mSession->postLinkMessage(Reply(100));
  ASSERT_TRUE(mRelay->start());
  ASSERT_TRUE(mRelay->waitForMessage([](const std::string& text) { return NumberOf(text) == 100; }, 10s));
  EXPECT_EQ(mRelay->messages(), (std::vector<std::string>{Report(9), Reply(100)}));
}

TEST_F(LinkSessionTest, StatusFollowsTheLinkItsReconnectsAndItsQueue) {
  startSession();
  for (int i = 0; i < 3; ++i) mSession->postLinkMessage(Reply(i));
  LinkStatus status = mSession->status();
  EXPECT_TRUE(status.configured);
  EXPECT_FALSE(status.open);
  EXPECT_FALSE(status.since.has_value());  // never open yet
  EXPECT_EQ(status.queued, 3u);
  ASSERT_TRUE(WaitUntil([&] { return mSession->status().reconnects >= 1; }, 10s));
  const std::uint64_t reconnects = mSession->status().reconnects;
  EXPECT_NE(mMetrics.text().find("reconnects_total " + std::to_string(reconnects)), std::string::npos)
      << mMetrics.text();

  ASSERT_TRUE(mRelay->start());
  ASSERT_TRUE(waitArrived(3));
  ASSERT_TRUE(WaitUntil([&] { return mSession->status().open && mSession->status().queued == 0; }));
  status = mSession->status();
  ASSERT_TRUE(status.since.has_value());
  const auto openedAt = *status.since;

  mRelay->stop();
  ASSERT_TRUE(WaitUntil([&] { return !mSession->status().open; }, 10s));
  EXPECT_GE(*mSession->status().since, openedAt);
}

TEST(LinkStatus, OldestQueuedIsTheAgeOfTheTextThatLeavesNext) {
  platform::FakeEnv env;
  LinkSession session(LinkConfig{}, LinkHandlers{}, env);
  EXPECT_EQ(session.status().oldestQueued, 0s);
  session.postLinkMessage(Reply(1));
  env.advance(3s);
  session.postLinkMessage(Reply(2));
  env.advance(4500ms);
  const LinkStatus status = session.status();
  EXPECT_FALSE(status.configured);
  EXPECT_EQ(status.queued, 2u);
  EXPECT_EQ(status.oldestQueued, 7s);
  EXPECT_EQ(status.reconnects, 0u);
}

}  // namespace

namespace {

// The address is found before the link exists, so that the owner can hand it
// on before the link's thread runs: one more look after the pause when there
// is none, the second answer kept even when empty, and no look without a relay.
TEST(LinkLocalAddress, IsLookedUpOnceMoreAfterAPauseAndKept) {
  struct Case {
    const char* name;
    std::uint32_t relayIp;
    std::vector<std::string> answers;
    const char* found;
    int lookups;
    std::chrono::milliseconds paused;
  };
  const std::uint32_t relay = *platform::ParseIpv4("127.0.0.1");
  const std::vector<Case> cases = {
      {"found at once", relay, {"10.0.0.5"}, "10.0.0.5", 1, 0ms},
      {"found after the pause", relay, {"", "10.0.0.6"}, "10.0.0.6", 2, 2000ms},
      {"still none", relay, {"", ""}, "", 2, 2000ms},
      {"no relay", 0, {"10.0.0.5"}, "", 0, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeEnv env;
    int lookups = 0;
    LinkConfig config;
    config.relayIp = c.relayIp;
    config.localIp = [&] { return c.answers.at(lookups++); };
    LinkSession session(config, LinkHandlers{}, env);
    const auto before = env.monotonicNow();
    EXPECT_EQ(session.findLocalIp(), c.found);
    EXPECT_EQ(lookups, c.lookups);
    EXPECT_EQ(env.monotonicNow() - before, c.paused);
  }
}

// Found by fuzzing the routing: a token message whose members are of the
// wrong kind is dropped with the routing's line and changes no identity.
TEST(LinkRouting, TokenWithMembersOfTheWrongKindLeavesTheIdentity) {
  testing_support::LogCapture log;
  CafeIdentity identity;
  LinkHandlers handlers;
  handlers.token = [&identity](const std::string& text) { identity.updateNetbarInfo(text); };
  LinkSession session(LinkConfig{}, handlers, *platform::Env::Default());
  session.onLinkMessage(R"({"data":{"nid":"1001","token":"t"},"type":"token"})");
  for (const char* text : {R"({"data":"x","type":"token"})",
                           R"({"data":{"nid":{},"token":"u"},"type":"token"})",
                           R"({"data":{"nid":"7","token":[]},"type":"token"})"}) {
    session.onLinkMessage(text);
    EXPECT_EQ(log.last(), "[Error] parse kqtranform message failed.") << text;
  }
  EXPECT_EQ(identity.nid(), "1001");
  EXPECT_EQ(identity.token(), "t");
}

}  // namespace
