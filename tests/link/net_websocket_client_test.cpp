#include "service/link/net_websocket_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/relay/relay_simulator.h"
#include "tests/support/silent_listener.h"
#include "tests/support/trickle_peer.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Counts the client's callbacks and keeps the messages it got.
class Events {
 public:
  NetWebSocketCallbacks callbacks() {
    NetWebSocketCallbacks result;
    result.open = [this](NetWebSocketClient&) { bump(&mOpens); };
    result.close = [this](NetWebSocketClient&) { bump(&mCloses); };
    result.fail = [this](NetWebSocketClient&) { bump(&mFails); };
    result.writable = [this](NetWebSocketClient&) { bump(&mWritables); };
    result.unanswered = [this](NetWebSocketClient&) { bump(&mUnanswered); };
    result.message = [this](NetWebSocketClient&, const std::string& payload, int opcode) {
      std::lock_guard<std::mutex> hold(mMutex);
      mMessages.push_back(payload);
      mOpcode = opcode;
      mChanged.notify_all();
    };
    return result;
  }
  bool waitFor(const int* counter, int value, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> hold(mMutex);
    return mChanged.wait_for(hold, timeout, [&] { return *counter >= value; });
  }
  int count(const int* counter) {
    std::lock_guard<std::mutex> hold(mMutex);
    return *counter;
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> hold(mMutex);
    return mMessages;
  }

  int mOpens = 0;
  int mCloses = 0;
  int mFails = 0;
  int mWritables = 0;
  int mUnanswered = 0;
  int mOpcode = 0;

 private:
  void bump(int* counter) {
    std::lock_guard<std::mutex> hold(mMutex);
    ++*counter;
    mChanged.notify_all();
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mMessages;
};

std::string UrlOf(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/async_app?app_id=2009&ip=10.0.0.5";
}

kqsim::RelayOptions QuietRelay() {
  kqsim::RelayOptions options;
  options.sendToken = false;
  return options;
}

TEST(NetWebSocketClient, UnusableUrlGivesSixAndNoCallback) {
  Events events;
  NetWebSocketClient client("ws://127.0.0.1:70000/async_app", events.callbacks());
  EXPECT_EQ(client.connect(), NetWebSocketClient::kInvalidUrl);
  client.setUrl("not a url");
  EXPECT_EQ(client.connect(), NetWebSocketClient::kInvalidUrl);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events.count(&events.mFails) + events.count(&events.mOpens), 0);
  EXPECT_EQ(client.close(), 0);
  EXPECT_EQ(client.sendText("x"), -1);
}

TEST(NetWebSocketClient, TalksToTheRelayUntilItCloses) {
  kqsim::RelaySimulator relay(kqsim::RelayOptions{});
  ASSERT_TRUE(relay.start());
  Events events;
  NetWebSocketClient client(UrlOf(relay.port()), events.callbacks());
  EXPECT_EQ(client.sendText("early"), -1);
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(events.waitFor(&events.mOpens, 1));
  EXPECT_TRUE(client.isOpen());
  ASSERT_TRUE(relay.waitForConnectionCount(1, 5s));  // the relay records it after answering
  EXPECT_EQ(relay.connections().at(0).query, "app_id=2009&ip=10.0.0.5");

  for (int i = 0; i < 50 && events.messages().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(events.messages().size(), 1u);
  EXPECT_EQ(events.messages()[0].back(), '\n');  // the token greeting, as sent
  EXPECT_EQ(events.mOpcode, 1);

  const std::string chinese = "{\"msg\":\"\xE5\x85\x85\xE5\x80\xBC\"}";
  EXPECT_EQ(client.sendText(chinese), 0);
  EXPECT_TRUE(relay.waitForMessage([&](const std::string& m) { return m == chinese; }, 5s));

  ASSERT_TRUE(relay.ping("are you there"));
  EXPECT_TRUE(relay.waitForPong("are you there", 5s));

  ASSERT_TRUE(relay.closeConnection());
  ASSERT_TRUE(events.waitFor(&events.mCloses, 1));
  EXPECT_FALSE(client.isOpen());
  EXPECT_EQ(client.sendText("late"), -1);
  EXPECT_EQ(events.count(&events.mFails), 0);
}

TEST(NetWebSocketClient, RefusedAttemptFailsPromptlyEachTime) {
  std::uint16_t port;
  {
    kqsim::RelaySimulator probe(QuietRelay());
    ASSERT_TRUE(probe.start());
    port = probe.port();
  }  // nothing listens there any more
  Events events;
  NetWebSocketClient client(UrlOf(port), events.callbacks());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_EQ(client.connect(), 0);
    ASSERT_TRUE(events.waitFor(&events.mFails, attempt, 2s)) << attempt;
  }
  EXPECT_FALSE(client.isOpen());
  EXPECT_EQ(events.count(&events.mOpens), 0);
}

TEST(NetWebSocketClient, NewAttemptReplacesAHangingOne) {
  testing_support::SilentListener silent;
  kqsim::RelaySimulator relay(QuietRelay());
  ASSERT_TRUE(relay.start());
  Events events;
  NetWebSocketClient client(UrlOf(silent.port()), events.callbacks());
  ASSERT_EQ(client.connect(), 0);
  client.setUrl(UrlOf(relay.port()));
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(events.waitFor(&events.mOpens, 1));
  // The replaced attempt would have failed by its handshake time-out.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(events.count(&events.mFails), 0);
  EXPECT_TRUE(client.isOpen());
  EXPECT_EQ(client.sendText("to the right place"), 0);
  EXPECT_TRUE(relay.waitForMessage([](const std::string& m) { return m == "to the right place"; }, 5s));
}

// Holds the first open callback until the test lets it go, so that the test
// can start a new attempt just after an older one has opened.
class OpenGate {
 public:
  NetWebSocketCallbacks callbacks(Events& events) {
    NetWebSocketCallbacks result = events.callbacks();
    result.open = [this, open = result.open](NetWebSocketClient& client) {
      std::unique_lock<std::mutex> hold(mMutex);
      if (!mEntered) {
        mEntered = true;
        mChanged.notify_all();
        mChanged.wait(hold, [this] { return mReleased; });
      }
      hold.unlock();
      open(client);
    };
    return result;
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> hold(mMutex);
    return mChanged.wait_for(hold, 5s, [this] { return mEntered; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mEntered = false;
  bool mReleased = false;
};

TEST(NetWebSocketClient, StateFollowsAConnectionThatOpensJustAsItIsReplaced) {
  testing_support::SilentListener silent;
  kqsim::RelaySimulator relay(QuietRelay());
  ASSERT_TRUE(relay.start());
  Events events;
  OpenGate gate;
  NetWebSocketClient client(UrlOf(relay.port()), gate.callbacks(events));
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(gate.waitEntered());
  // The first attempt has opened; a new one replaces it before its open
  // callback is through, and hangs.
  client.setUrl(UrlOf(silent.port()));
  ASSERT_EQ(client.connect(), 0);
  gate.release();

  // The replaced connection is closed, and the state goes with it.
  ASSERT_TRUE(relay.waitForConnectionCount(1, 5s));
  ASSERT_TRUE(relay.waitForOpenConnectionCount(0, 5s));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !client.isOpen(); }, 3s));
  EXPECT_EQ(client.sendText("nowhere"), -1);
  EXPECT_TRUE(events.waitFor(&events.mCloses, 1));

  // The hanging attempt fails; a later one opens again.
  ASSERT_TRUE(events.waitFor(&events.mFails, 1));
  EXPECT_FALSE(client.isOpen());
  client.setUrl(UrlOf(relay.port()));
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(events.waitFor(&events.mOpens, 2));
  EXPECT_TRUE(client.isOpen());
  EXPECT_EQ(client.sendText("after the race"), 0);
  EXPECT_TRUE(relay.waitForMessage([](const std::string& m) { return m == "after the race"; }, 5s));
}

TEST(NetWebSocketClient, HandshakeThatNeverComesFailsAfterItsTimeout) {
  testing_support::SilentListener silent;
  Events events;
  NetWebSocketClient client(UrlOf(silent.port()), events.callbacks());
  ASSERT_EQ(client.connect(), 0);
  EXPECT_FALSE(events.waitFor(&events.mFails, 1, 1s));
  EXPECT_TRUE(events.waitFor(&events.mFails, 1, 5s));
}

// The handshake time-out covers the whole answer, not each read of it: a
// relay that sends a byte now and then never completes the attempt.
TEST(NetWebSocketClient, HandshakeTrickledAByteAtATimeFailsAfterItsTimeout) {
  testing_support::TricklePeer peer("HTTP/1.1 101 Switching Protocols\r\nX-Slow: a", 50ms);
  ASSERT_NE(peer.port(), 0);
  Events events;
  NetWebSocketClient client(UrlOf(peer.port()), events.callbacks());
  ASSERT_EQ(client.connect(), 0);
  EXPECT_TRUE(events.waitFor(&events.mFails, 1, 10s));
  EXPECT_EQ(events.count(&events.mOpens), 0);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return peer.endedByClient() >= 1; }, 5s));
}

TEST(NetWebSocketClient, DestroyingWithAPendingAttemptReturns) {
  testing_support::SilentListener silent;
  Events events;
  auto client = std::make_unique<NetWebSocketClient>(UrlOf(silent.port()), events.callbacks());
  ASSERT_EQ(client->connect(), 0);
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  // The attempt is called off, not waited out (its handshake time-out is 2 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// A relay that stops reading: the client hands over no more than its window
// (plus what the sockets hold), says so, and takes texts again once the
// relay reads what it was given.
TEST(NetWebSocketClient, HandsOverOnlyAWindowWhileTheRelayDoesNotRead) {
  kqsim::RelayOptions options = QuietRelay();
  options.receiveBuffer = 64 * 1024;
  kqsim::RelaySimulator relay(options);
  ASSERT_TRUE(relay.start());
  Events events;
  NetWebSocketClient client(UrlOf(relay.port()), events.callbacks());
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(events.waitFor(&events.mOpens, 1));
  ASSERT_TRUE(relay.waitForOpenConnectionCount(1, 5s));
  ASSERT_TRUE(relay.pauseReading());

  const std::string text(2048, 'w');
  // Far more than the window and every socket buffer on the way.
  constexpr std::size_t kMostTexts = 8 * 1024 * 1024 / 2048;
  std::size_t handed = 0;
  int result = 0;
  // The client's writes into its socket go on for a while after the window
  // first reads full, until the socket buffers on the way are full too:
  // hand over whenever it says it has room, until it stays quiet. No event
  // tells that nothing moves any more: quiet is a wait far longer than a
  // loaded machine's I/O thread takes to write into a socket with room, so
  // that no late writable comes after the loop has ended.
  constexpr auto kQuiet = 3s;
  int writables = 0;
  do {
    writables = events.count(&events.mWritables);
    while (handed < kMostTexts && (result = client.sendText(text)) == 0) ++handed;
    ASSERT_EQ(result, NetWebSocketClient::kWindowFull) << "after " << handed << " texts";
  } while (events.waitFor(&events.mWritables, writables + 1, kQuiet));
  writables = events.count(&events.mWritables);
  EXPECT_EQ(client.sendText(text), NetWebSocketClient::kWindowFull);
  // The window, the client's send buffer and the relay's receive buffer
  // (both of which the system doubles), the read the relay had begun, and
  // the packet by which the system may overrun each buffer. Without the
  // window the client would take all 8 MiB.
  constexpr std::size_t kRelayRead = 16 * 1024;
  constexpr std::size_t kOverrunPerBuffer = 64 * 1024;
  const std::size_t bound = NetWebSocketClient::kSendWindow + text.size() +
                            2 * NetWebSocketClient::kSocketSendBuffer + 2 * options.receiveBuffer +
                            kRelayRead + 2 * kOverrunPerBuffer;
  EXPECT_LE(handed * text.size(), bound);
  EXPECT_EQ(events.count(&events.mWritables), writables);

  ASSERT_TRUE(relay.resumeReading());
  ASSERT_TRUE(events.waitFor(&events.mWritables, writables + 1, 10s));
  EXPECT_EQ(client.sendText("after the pause"), 0);
  EXPECT_TRUE(relay.waitForMessage([](const std::string& m) { return m == "after the pause"; }, 10s));
  EXPECT_EQ(relay.messages().size(), handed + 1);
}

// Texts that no connection would take are refused before they leave, with
// a number that is not one of a lost connection.
TEST(NetWebSocketClient, RefusesATextThatIsNotUtf8OrLargerThanTheRelayTakes) {
  kqsim::RelaySimulator relay(QuietRelay());
  ASSERT_TRUE(relay.start());
  Events events;
  NetWebSocketClient client(UrlOf(relay.port()), events.callbacks());
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(events.waitFor(&events.mOpens, 1));

  const int notUtf8 = client.sendText("{\"msg\":\"\xff\"}");
  EXPECT_NE(notUtf8, 0);
  EXPECT_FALSE(NetWebSocketClient::isLinkFailure(notUtf8));
  EXPECT_EQ(client.sendText(std::string(NetWebSocketClient::kMaxTextBytes + 1, 'x')),
            NetWebSocketClient::kTextTooLarge);
  EXPECT_FALSE(NetWebSocketClient::isLinkFailure(NetWebSocketClient::kTextTooLarge));

  EXPECT_EQ(client.sendText("still open"), 0);
  EXPECT_TRUE(relay.waitForMessage([](const std::string& m) { return m == "still open"; }, 5s));
  EXPECT_EQ(relay.messages(), std::vector<std::string>{"still open"});
  EXPECT_TRUE(client.isOpen());
}

// Pings every period: a relay that answers them keeps the link; one that
// keeps the connection but answers nothing more (a frozen process) is cut
// once a ping goes unanswered, which the client reports as a close.
TEST(NetWebSocketClient, PingsKeepAnAnsweringRelayAndCutASilentOne) {
  kqsim::RelaySimulator relay(QuietRelay());
  ASSERT_TRUE(relay.start());
  Events events;
  NetWebSocketKeepAlive keepAlive;
  keepAlive.pingPeriod = 200ms;
  keepAlive.pongTimeout = 200ms;
  NetWebSocketClient client(UrlOf(relay.port()), events.callbacks(), keepAlive);
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(events.waitFor(&events.mOpens, 1));

  ASSERT_TRUE(relay.waitForPingCount(3, 10s));
  EXPECT_TRUE(client.isOpen());
  EXPECT_EQ(events.count(&events.mUnanswered), 0);
  EXPECT_EQ(events.count(&events.mCloses), 0);

  ASSERT_TRUE(relay.pauseReading());
  ASSERT_TRUE(events.waitFor(&events.mCloses, 1, 10s));
  EXPECT_EQ(events.count(&events.mUnanswered), 1);
  EXPECT_FALSE(client.isOpen());
  EXPECT_EQ(client.sendText("after the cut"), NetWebSocketClient::kNotOpen);
  EXPECT_EQ(events.count(&events.mFails), 0);
}

}  // namespace
