// The link session against the relay simulator: what leaves the outgoing
// queue, and when, across link losses.
#include "service/link/link_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "service/link/cafe_identity.h"
#include "sim/relay/relay_simulator.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitUntil;

std::string Reply(int number, std::size_t padding = 0) {
  return R"({"data":{"n":)" + std::to_string(number) + R"(,"pad":")" + std::string(padding, 'x') +
         R"("},"type":"forward"})";
}
std::string Report(int number) { return R"({"data":{"n":)" + std::to_string(number) + R"(},"type":"chhost"})"; }
int NumberOf(const std::string& text) { return std::stoi(text.substr(text.find(":", 9) + 1)); }

// A relay that can be told to drop the link when the first text arrives.
class LinkSessionTest : public ::testing::Test {
 protected:
  LinkSessionTest() {
    kqsim::RelayOptions options;
    options.sendToken = false;
    options.observer.onMessage = [this](const std::string&) {
      std::lock_guard<std::mutex> hold(mMutex);
      ++mArrived;
      mChanged.notify_all();
    };
    mRelay = std::make_unique<kqsim::RelaySimulator>(options);
    // Bind now so the session knows the port; the link comes up later.
    EXPECT_TRUE(mRelay->start());
    mRelay->stop();
  }
  ~LinkSessionTest() override {
    if (mSession) mSession->stopWatchdog();
    mSession.reset();
  }

  void startSession() {
    LinkConfig config;
    config.relayIp = *platform::ParseIpv4("127.0.0.1");
    config.relayPort = mRelay->port();
    config.localIp = [] { return std::string("10.0.0.5"); };
    config.watchdogPeriod = 100ms;
    mSession = std::make_unique<LinkSession>(config, LinkHandlers{}, *platform::Env::Default());
    mSession->connect();
    mSession->startWatchdog();
  }
  bool waitArrived(int count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> hold(mMutex);
    return mChanged.wait_for(hold, timeout, [&] { return mArrived >= count; });
  }

  testing_support::LogCapture mLog;
  std::unique_ptr<kqsim::RelaySimulator> mRelay;
  std::unique_ptr<LinkSession> mSession;
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mArrived = 0;
};

TEST_F(LinkSessionTest, LinkDropInTheMiddleOfADrainKeepsTheRestInOrder) {
  constexpr int kTexts = 3000;
  startSession();
  for (int i = 0; i < kTexts; ++i) mSession->postLinkMessage(Reply(i, 2048));
  ASSERT_TRUE(mRelay->start());
  // Drop the link as soon as the drain has begun to arrive.
  ASSERT_TRUE(waitArrived(1));
  ASSERT_TRUE(mRelay->dropConnection());
  ASSERT_TRUE(mRelay->waitForMessage([](const std::string& text) { return NumberOf(text) == kTexts - 1; },
                                     30s));

  // Once each and in order; texts handed to the dropped connection may be lost
  // with it, but none that failed its send.
  std::vector<int> received;
  for (const auto& text : mRelay->messages()) received.push_back(NumberOf(text));
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end());
  std::vector<bool> arrived(kTexts, false);
  for (int number : received) arrived[number] = true;
  std::vector<bool> sentOkay(kTexts, false);
  int failedSends = 0;
  for (const auto& line : mLog.messages()) {
    if (line.find("reply result msg:") == std::string::npos) continue;
    const int number = NumberOf(line.substr(line.find('{')));
    if (line.find("=>okay.") != std::string::npos) sentOkay[number] = true;
    if (line.find("=>failed.") != std::string::npos) ++failedSends;
  }
  for (int i = 0; i < kTexts; ++i) {
    EXPECT_TRUE(sentOkay[i] || arrived[i]) << "text " << i << " was not sent and never arrived";
  }
  EXPECT_GE(failedSends, 1) << "the link did not drop during the drain";
}

TEST_F(LinkSessionTest, OnlyTheNewestWaitingHostReportLeavesAfterTheReconnect) {
  startSession();
  for (int i = 0; i < 10; ++i) mSession->postLinkMessage(Report(i));
  mSession->postLinkMessage(Reply(100));
  ASSERT_TRUE(mRelay->start());
  ASSERT_TRUE(mRelay->waitForMessage([](const std::string& text) { return NumberOf(text) == 100; }, 10s));
  EXPECT_EQ(mRelay->messages(), (std::vector<std::string>{Report(9), Reply(100)}));
}

}  // namespace

namespace {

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
