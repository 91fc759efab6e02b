#include "service/manager/main_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/env.h"
#include "platform/net.h"
#include "service/journal/database_manager.h"
#include "sim/relay/relay_simulator.h"
#include "tests/support/log_capture.h"
#include "tests/support/silent_listener.h"
#include "tests/support/thread_count.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitUntil;

using testing_support::BaselineThreadCount;
using testing_support::ThreadCount;
using testing_support::ThreadsBackTo;

// A manager on a temporary journal, linked to a relay simulator on loopback.
class ManagerTest : public ::testing::Test {
 protected:
  // Runs also after a failed ASSERT. The pointer is null when a test never started a manager or
  // has already reset it.
  void TearDown() override {
    if (mManager) mManager->stop();
  }

  void startManager(std::uint16_t relayPort, std::chrono::milliseconds periodic = 5000ms) {
    ManagerConfig config;
    config.relayIp = *platform::ParseIpv4("127.0.0.1");
    config.relayPort = relayPort;
    config.httpAddress = "127.0.0.1";
    config.httpPort = 0;
    config.periodicPeriod = periodic;
    config.localIp = [] { return std::string("10.0.0.5"); };
    // Counts the fetch instead of doing one. The lambda holds this fixture, so the manager must
    // not outlive it.
    config.fetchChargeConfig = [this](MainManager&) { ++mFetches; };
    mManager = std::make_unique<MainManager>(config, mJournal, *platform::Env::Default());
    ASSERT_TRUE(mManager->start());
  }

  // The send's log line follows the send, so it may come after the relay has the text.
  bool logGets(const std::string& line) {
    return WaitUntil([&] { return mLog.count(line) == 1; }, 5s);
  }
  // Compares the whole text, so a shortened or re-encoded message does not count; false means the
  // timeout passed.
  bool relayGot(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    return mRelay.waitForMessage([&](const std::string& m) { return m == text; }, timeout)
        .has_value();
  }

  // The order of these members matters: the journal needs the folder's path, and destruction runs
  // backwards, so the manager goes first, while the counter, relay, journal and log it uses still
  // exist.
  testing_support::LogCapture mLog;
  testing_support::TempDir mHome;
  DatabaseManager mJournal{mHome.path()};
  kqsim::RelaySimulator mRelay{kqsim::RelayOptions{}};
  std::atomic<int> mFetches{0};
  std::unique_ptr<MainManager> mManager;
};

TEST_F(ManagerTest, ConnectsWithItsUrlAndTakesTheTokenWithoutLoggingIt) {
  ASSERT_TRUE(mRelay.start());
  mRelay.setToken("1001", "tok-SECRET-42");
  startManager(mRelay.port());
  ASSERT_TRUE(WaitUntil([&] { return mManager->identity().nid() == "1001"; }, 5s));
  EXPECT_EQ(mManager->identity().token(), "tok-SECRET-42");
  EXPECT_EQ(mRelay.connections().at(0).query, "app_id=2009&ip=10.0.0.5");
  EXPECT_EQ(mLog.count("try to connect kqtransform:ws://127.0.0.1:" +
                       std::to_string(mRelay.port()) + "/async_app?app_id=2009&ip=10.0.0.5."),
            1);
  EXPECT_EQ(mLog.count("[Info] connect with kqtransform success."), 1);
  EXPECT_EQ(mLog.count("[Info] update netbar info success. nid:1001"), 1);
  EXPECT_EQ(mLog.count("tok-SECRET-42"), 0);
}

TEST_F(ManagerTest, OnlyANewNidBringsTheConfigurationFetchForward) {
  ASSERT_TRUE(mRelay.start());
  startManager(mRelay.port(), 100ms);
  // The first pass fetches at once (nothing fetched yet); later ones wait 600 s.
  ASSERT_TRUE(WaitUntil([&] { return mFetches == 1; }, 5s));
  ASSERT_TRUE(mRelay.sendToken());  // the same nid again
  // At a 100 ms period this leaves room for several passes, so a fetch brought forward by the
  // repeated nid would show as a count of 2.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(mFetches, 1);
  mRelay.setToken("2002", "t2");
  ASSERT_TRUE(mRelay.sendToken());
  EXPECT_TRUE(WaitUntil([&] { return mFetches == 2; }, 5s));
  EXPECT_EQ(mManager->identity().nid(), "2002");
}

TEST_F(ManagerTest, PostedTextLeavesAtOnceWhileOpen) {
  ASSERT_TRUE(mRelay.start());
  startManager(mRelay.port());
  // No token was set here, so 1001 is the simulator's own default nid; once it has arrived, the
  // link is open.
  ASSERT_TRUE(WaitUntil([&] { return mManager->identity().nid() == "1001"; }, 5s));
  const std::string text = R"({"data":{"n":1},"type":"chhost"})";
  const auto posted = std::chrono::steady_clock::now();
  mManager->outbox().postLinkMessage(text);
  ASSERT_TRUE(relayGot(text));
  // Well inside the 2 s rhythm of the watchdog.
  EXPECT_LT(std::chrono::steady_clock::now() - posted, 100ms);
  EXPECT_TRUE(logGets("reply result msg:" + text + "=>okay."));
}

TEST_F(ManagerTest, SendsRawUtf8AndLongTextsWholeButLogsTheirStart) {
  ASSERT_TRUE(mRelay.start());
  startManager(mRelay.port());
  ASSERT_TRUE(WaitUntil([&] { return mManager->identity().nid() == "1001"; }, 5s));
  const std::string chinese = "{\"data\":{\"msg\":\"\xE5\x85\x85\xE5\x80\xBC\"},\"type\":\"forward\"}";
  const std::string head = "{\"data\":\"";
  const std::string tail = "\",\"type\":\"chhost\"}";
  // The head has 9 bytes and the tail 18, so 9973 filler bytes make exactly 10000.
  const std::string longText = head + std::string(10000 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(longText.size(), 10000u);
  mManager->outbox().postLinkMessage(chinese);
  mManager->outbox().postLinkMessage(longText);
  ASSERT_TRUE(relayGot(chinese));
  ASSERT_TRUE(relayGot(longText));
  EXPECT_TRUE(logGets("reply result msg:" + chinese + "=>okay."));
  // Only the first 6144 of the 10000 bytes are logged, with the result directly after the cut.
  EXPECT_TRUE(logGets("reply result msg:" + longText.substr(0, 6144) + "=>okay."));
}

TEST_F(ManagerTest, RetriesEveryTwoSecondsAndDeliversInOrderWhenTheRelayReturns) {
  ASSERT_TRUE(mRelay.start());
  const std::uint16_t port = mRelay.port();
  // The first start only yields a port number; with the relay stopped, nothing answers there until
  // the restart below, which must use the same port again.
  mRelay.stop();
  startManager(port);
  const std::vector<std::string> texts = {R"({"data":1,"type":"forward"})",
                                          R"({"data":2,"type":"chhost"})",
                                          R"({"data":3,"type":"forward"})"};
  for (const auto& text : texts) mManager->outbox().postLinkMessage(text);
  // Covers the retries at about 2 s and 4 s and ends well before the one at 6 s, hence the count
  // of 2.
  std::this_thread::sleep_for(4500ms);
  const std::string reconnect = "[Warning] connect with kqtranform lost, now reconnect.mLocation:ws://";
  EXPECT_EQ(mLog.count(reconnect), 2);
  // One failure for the first attempt and one for each retry.
  EXPECT_EQ(mLog.count("[Error] occur error in connection with kqtransform."), 3);

  ASSERT_TRUE(mRelay.start());
  // Waiting for the last text is enough: if the order holds, the other two came before it.
  ASSERT_TRUE(relayGot(texts.back(), 5s));
  std::vector<std::string> received;
  for (const auto& message : mRelay.messages()) {
    // Keeps only the posted texts, since the relay may have other messages; comparing the lists
    // then catches a lost, doubled or reordered text.
    if (std::find(texts.begin(), texts.end(), message) != texts.end()) received.push_back(message);
  }
  EXPECT_EQ(received, texts);
}

TEST_F(ManagerTest, LinkLossIsNoticedAndRepaired) {
  ASSERT_TRUE(mRelay.start());
  startManager(mRelay.port());
  ASSERT_TRUE(mRelay.waitForConnectionCount(1, 5s));
  ASSERT_TRUE(mRelay.dropConnection());
  // The dropped connection still counts as the first, so 2 means that the manager has connected
  // again.
  ASSERT_TRUE(mRelay.waitForConnectionCount(2, 5s));
  EXPECT_TRUE(WaitUntil([&] { return mLog.count("[Info] connect with kqtransform success.") == 2; }, 5s));
  EXPECT_EQ(mLog.count("[Info] disconnect with kqtransform."), 1);
}

TEST_F(ManagerTest, StopWhileTheRelayDoesNotAnswerEndsPromptlyWithNoThreadLeft) {
  const int threadsBefore = BaselineThreadCount();
  testing_support::SilentListener silent;
  startManager(silent.port());
  std::this_thread::sleep_for(2100ms);  // the watchdog's retry is pending now
  const auto start = std::chrono::steady_clock::now();
  mManager->stop();
  mManager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << ThreadCount() << " threads, " << threadsBefore
                                            << " before";
}

TEST(ManagerStart, UnusableJournalStartsNothing) {
  testing_support::LogCapture log;
  testing_support::TempDir home;
  std::filesystem::create_directory(home.path() / "config");
  std::ofstream(home.path() / "config" / "kqchadapter.db") << "this is not a database file";
  DatabaseManager journal(home.path());
  const int threadsBefore = BaselineThreadCount();
  ManagerConfig config;
  config.relayIp = *platform::ParseIpv4("127.0.0.1");
  config.httpPort = 0;
  MainManager manager(config, journal, *platform::Env::Default());
  EXPECT_FALSE(manager.start());
  EXPECT_EQ(log.last(), "[Error] database start failed.");
  EXPECT_EQ(log.count("try to connect"), 0);
  EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << ThreadCount() << " threads, " << threadsBefore
                                            << " before";
}

}  // namespace
