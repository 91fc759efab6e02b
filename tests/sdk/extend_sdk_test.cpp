// Our libExtendSDK.so against the billing simulator over loopback. The
// library always dials the port of its init record (11138 in the service),
// so every test listens on a loopback address of its own, 127.a.b.N in a
// network of this run's own, and tests and runs can go side by side.
#include "sdk/extend_sdk.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "sdk/extend_sdk_stub.h"
#include "sim/billing/billing_simulator.h"
#include "tests/support/env_var.h"
#include "tests/support/loopback_address.h"
#include "tests/support/trickle_peer.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using kqsim::BillingFault;
using kqsim::BillingSimulator;
using Clock = std::chrono::steady_clock;

// Runs the library's public calls against a billing simulator in the same process and checks both
// sides: what the callbacks report and what the simulator received. A test usually seeds and
// starts a simulator, initialises the library, waits in a StatusLog for the connection and then
// sends requests, each with its own Probe. Callbacks arrive on the library's threads, so both
// recorders lock and let the test wait with a limit. The fixture ends the library after each test
// and then checks that every request it sent was answered exactly once.
constexpr auto kWait = 5s;
constexpr auto kRetry = 100ms;  // the library's reconnect interval in these tests
constexpr char kKey[] = "Qm4Tz9WcE2hRpK7s";

std::string Address(int n) {
  static const std::string network = testing_support::FreeLoopbackNetwork(kExtendServerPort, 16);
  return network + std::to_string(n);
}

// Counts on the steady clock, which does not jump when the system time is set. The values are
// compared with the times the library records.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The status callback has no user pointer, so its calls go to a global log.
class StatusLog {
 public:
  void add(bool connected) {
    std::lock_guard<std::mutex> lock(mLock);
    mCalls.push_back(connected);
    // Wakes every waiter; each then tests for itself whether enough calls have come.
    mChanged.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mLock);
    mCalls.clear();
  }
  std::vector<bool> calls() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mCalls;
  }
  // The calls once there are at least count of them (or after kWait).
  std::vector<bool> waitFor(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mLock);
    // The condition is tested before sleeping, so calls that came earlier count. When the time
    // runs out the list is returned as it is, and the caller's comparison then shows what was
    // missing.
    mChanged.wait_for(lock, kWait, [&] { return mCalls.size() >= count; });
    return mCalls;
  }

 private:
  // Mutable, because the const readers have to lock as well.
  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  std::vector<bool> mCalls;
};

StatusLog g_status;
StatusLog g_otherStatus;  // for an Init that must be told apart from the one before
void OnStatus(bool connected) { g_status.add(connected); }
void OnOtherStatus(bool connected) { g_otherStatus.add(connected); }

// What the library reported for one request.
class Probe {
 public:
  // The user pointer is the Probe itself, so the Probe must stay alive until the library can no
  // longer call back.
  static void onOutcome(std::uint32_t code, const char* text, void* user) {
    static_cast<Probe*>(user)->record(code, text);
  }

  // Waits for the first call; false when none came within kWait.
  bool wait() const {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, kWait, [&] { return mCalls > 0; });
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mCalls;
  }
  std::uint32_t code() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mCode;
  }
  std::optional<std::string> text() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mText;
  }
  std::thread::id thread() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mThread;
  }
  Clock::time_point when() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mWhen;
  }
  // data.error of the answer text, or nullopt when there is none.
  std::optional<std::int64_t> dataError() const {
    // Works on a copy fetched through text(), which takes the lock itself. Holding the lock here
    // as well would deadlock, since the mutex is not recursive.
    const std::optional<std::string> answer = text();
    Json::Value root;
    if (!answer || !ParseJson(*answer, &root) || !root["data"]["error"].isInt64()) {
      return std::nullopt;
    }
    return root["data"]["error"].asInt64();
  }

 private:
  void record(std::uint32_t code, const char* text) {
    std::lock_guard<std::mutex> lock(mLock);
    // Only the first call's details are kept. Further calls just raise the count, so a second
    // outcome for one request cannot hide the first and still shows up in the count.
    if (++mCalls == 1) {
      mCode = code;
      // A null text stays nullopt and is thereby different from an empty answer. The text is
      // copied because it is looked at after the callback has returned.
      if (text != nullptr) mText = text;
      mThread = std::this_thread::get_id();
      mWhen = Clock::now();
    }
    mChanged.notify_all();
  }

  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  int mCalls = 0;
  std::uint32_t mCode = 0;
  std::optional<std::string> mText;
  std::thread::id mThread;
  Clock::time_point mWhen;
};

ExtendInitRecord Record(const std::string& address, const std::string& key,
                        ExtendStatusCallback status) {
  // The record starts zeroed and the loops copy no terminator, so the zeros behind the text end
  // each string. Key and address must therefore be shorter than their arrays.
  ExtendInitRecord record{};
  for (std::size_t i = 0; i < key.size(); ++i) record.accessKey[i] = key[i];
  for (std::size_t i = 0; i < address.size(); ++i) record.address[i] = address[i];
  record.port = kExtendServerPort;
  record.statusCallback = status;
  return record;
}

// The default key is the one init() uses, so the two match unless a test passes another.
kqsim::BillingOptions SimOptions(const std::string& address, const std::string& key = kKey) {
  kqsim::BillingOptions options;
  options.address = address;
  options.port = kExtendServerPort;
  options.accessKey = key;
  return options;
}

class ExtendSdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The retry interval must be in the environment before the library is initialised. The waits
    // in the tests are multiples of kRetry and rely on it.
    testing_support::SetEnvVar("KQ_EXTEND_SDK_RETRY_MS", std::to_string(kRetry.count()));
    g_status.clear();
    g_otherStatus.clear();
    ExtendStub_ResetRecords();
  }

  // Uninit returns only when every callback has run, so each request must
  // have been answered exactly once by then, never on the test's thread.
  void TearDown() override {
    // Some tests have already called Uninit; a second call is allowed. It must come before the
    // loop, because only then can no further callback change the counts.
    Extend_SDK_Uninit();
    for (const auto& probe : mProbes) {
      EXPECT_EQ(probe->calls(), 1);
      EXPECT_NE(probe->thread(), std::this_thread::get_id());
    }
  }

  static void init(const std::string& address, const std::string& key = kKey,
                   ExtendStatusCallback status = &OnStatus) {
    // The record is a local that is gone when init returns, while the library goes on connecting,
    // so the library has to copy what it needs during the call.
    const ExtendInitRecord record = Record(address, key, status);
    ASSERT_EQ(Extend_SDK_Init(&record), 0);
  }

  // Starts a simulator on address, seeded, and the library connected to it.
  std::unique_ptr<BillingSimulator> connect(const std::string& address,
                                            const std::string& seed = "{}") {
    auto billing = std::make_unique<BillingSimulator>(SimOptions(address));
    std::string why;
    EXPECT_TRUE(billing->seed(seed, &why)) << why;
    EXPECT_TRUE(billing->start(&why)) << why;
    init(address);
    // Waiting here means a test starts with the connection up, and that the first and only report
    // so far is "connected".
    EXPECT_EQ(g_status.waitFor(1), std::vector<bool>{true});
    return billing;
  }

  Probe& send(const std::string& request, std::int32_t timeoutMs = 5000) {
    // Each Probe is allocated on its own because the library holds its address. Probes stored
    // directly in the vector would move when it grows.
    mProbes.push_back(std::make_unique<Probe>());
    Probe& probe = *mProbes.back();
    // The return value 0 says only that the request was taken; the outcome comes through the
    // callback.
    EXPECT_EQ(ExtOperation(request.c_str(), &Probe::onOutcome, &probe, timeoutMs), 0);
    return probe;
  }

  // Sends and waits for the outcome.
  Probe& run(const std::string& request, std::int32_t timeoutMs = 5000) {
    // Returns after the first outcome, or after kWait with a failed check. A time-out above kWait
    // would therefore not be waited out.
    Probe& probe = send(request, timeoutMs);
    EXPECT_TRUE(probe.wait()) << request;
    return probe;
  }

  std::vector<std::unique_ptr<Probe>> mProbes;  // outlive Uninit in TearDown
};

constexpr char kHostInfoRequest[] = R"({"type":4,"data":{}})";

// The name goes into the JSON as it is, without escaping, so it must not contain quotes or
// backslashes.
std::string CardQuery(const std::string& pcName) {
  return R"({"data":{"nCBType":1,"pcName":")" + pcName + R"("},"type":1})";
}

std::string Deduction(const std::string& card, const std::string& order, int money) {
  return R"({"data":{"cardNum":")" + card +
         R"(","infos":[{"nCBType":1,"nCommodityCount":1,"nMoney":)" + std::to_string(money) +
         R"(,"sCommodity":"\u7ffb"}],"nOrderTime":1700000000,"sOrderNum":")" + order +
         R"("},"type":2})";
}

std::string TopUp(const std::string& card, const std::string& order, int money, int award) {
  return R"({"data":{"allow_ward":false,"award":)" + std::to_string(award) +
         R"(,"cardNum":")" + card + R"(","deposit":0,"money":)" + std::to_string(money) +
         R"(,"sOrderNum":")" + order + R"("},"type":10})";
}

constexpr char kSeed[] = R"({
  "computers": [{"pcName": "PC-01", "ip": "10.0.0.11", "cardNum": "8801"},
                {"pcName": "PC-02", "ip": "10.0.0.12", "cardNum": ""}],
  "members": [{"cardNum": "8801", "balance": 1000, "award": 50}]})";

TEST_F(ExtendSdkTest, ConnectsWithTheRecordsKeyAndReportsUpOnce) {
  const auto billing = connect(Address(2));
  EXPECT_EQ(billing->acceptedHelloCount(), 1u);
  EXPECT_EQ(billing->refusedHelloCount(), 0u);

  char key[128];
  char address[128];
  std::uint16_t port = 0;
  // The stub reports the values the library was given, so this checks the record's path into the
  // library separately from the handshake.
  ASSERT_TRUE(ExtendStub_LastInit(key, sizeof key, address, sizeof address, &port));
  EXPECT_STREQ(key, kKey);
  EXPECT_EQ(address, Address(2));
  EXPECT_EQ(port, kExtendServerPort);
  EXPECT_EQ(ExtendStub_InitCount(), 1u);
  EXPECT_EQ(g_status.calls(), std::vector<bool>{true});
}

TEST_F(ExtendSdkTest, RefusedKeyIsAFailedConnectionReportedOnceUntilAccepted) {
  BillingSimulator billing(SimOptions(Address(3), "another-key"));
  ASSERT_TRUE(billing.start());
  init(Address(3));
  // Three refused attempts have happened by now, yet the status log must hold a single "down".
  EXPECT_TRUE(billing.waitForRefusedHelloCount(3, kWait));  // it keeps trying
  EXPECT_EQ(g_status.waitFor(1), std::vector<bool>{false});

  // The key changes while the simulator is running, so the next retry succeeds without a new Init.
  billing.setAccessKey(kKey);
  EXPECT_EQ(g_status.waitFor(2), (std::vector<bool>{false, true}));
  EXPECT_EQ(billing.acceptedHelloCount(), 1u);
}

TEST_F(ExtendSdkTest, NoServerIsReportedDownOnceThenUpWhenItComes) {
  init(Address(4));
  EXPECT_EQ(g_status.waitFor(1), std::vector<bool>{false});
  // Waits 5 * 100 = 500 ms, time enough for several retries. Only after that does an unchanged log
  // mean anything.
  std::this_thread::sleep_for(5 * kRetry);  // several failed attempts, no further reports
  EXPECT_EQ(g_status.calls(), std::vector<bool>{false});

  BillingSimulator billing(SimOptions(Address(4)));
  ASSERT_TRUE(billing.start());
  EXPECT_EQ(g_status.waitFor(2), (std::vector<bool>{false, true}));
}

// A server that sends a byte now and then but never a whole welcome line
// does not hold the attempt: connect and hello share one limit.
TEST_F(ExtendSdkTest, GreetingTrickledAByteAtATimeFailsTheAttempt) {
  // The greeting breaks off inside the JSON and has no line end, so it can never become a complete
  // welcome.
  testing_support::TricklePeer peer("{\"op\":\"welcome", 50ms);
  ASSERT_NE(peer.port(), 0);
  ExtendInitRecord record = Record("127.0.0.1", kKey, &OnStatus);
  record.port = peer.port();
  ASSERT_EQ(Extend_SDK_Init(&record), 0);
  EXPECT_EQ(g_status.waitFor(1), std::vector<bool>{false});
  // The status alone does not show that the attempt was given up; the client must also have closed
  // its side.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return peer.endedByClient() >= 1; }, kWait));
}

TEST_F(ExtendSdkTest, LossAndServerStopAreReportedAndFollowedByReconnects) {
  const auto billing = connect(Address(5));

  EXPECT_EQ(billing->dropConnections(), 1u);
  // The order matters: one "down" for the loss and one "up" for the reconnect, with no repeats
  // between them.
  EXPECT_EQ(g_status.waitFor(3), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(billing->waitForAcceptedHelloCount(2, kWait));

  billing->stop();
  EXPECT_EQ(g_status.waitFor(4), (std::vector<bool>{true, false, true, false}));
  std::this_thread::sleep_for(3 * kRetry);  // refused attempts are not reported again
  EXPECT_EQ(g_status.calls().size(), 4u);

  ASSERT_TRUE(billing->start());
  EXPECT_EQ(g_status.waitFor(5),
            (std::vector<bool>{true, false, true, false, true}));
  // A request that succeeds shows that the new connection also carries traffic, not only that it
  // was reported.
  EXPECT_EQ(run(kHostInfoRequest).code(), 0u);
}

TEST_F(ExtendSdkTest, HostInfoAnswerListsTheComputersAsSent) {
  const auto billing = connect(Address(6), kSeed);
  const Probe& probe = run(kHostInfoRequest, 5000);
  ASSERT_EQ(probe.code(), 0u);
  // The whole text is compared, so the order of the keys and the missing spaces are part of what
  // is checked.
  EXPECT_EQ(probe.text(),
            R"({"data":{"error":0,"infos":[{"cardNum":"8801","ip":"10.0.0.11","pcName":"PC-01"},)"
            R"({"cardNum":"","ip":"10.0.0.12","pcName":"PC-02"}]}})");
  const auto requests = billing->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The simulator must see the very bytes that were passed in, which shows that the library does
  // not reformat requests.
  EXPECT_EQ(requests[0].text, kHostInfoRequest);
  EXPECT_EQ(requests[0].type, 4);
}

// One ledger in order: each step's data.error and the member's money after it.
TEST_F(ExtendSdkTest, CardQueryDeductionTopUpAndAwardMoveMoneyOnce) {
  const auto billing = connect(Address(7), kSeed);
  struct Step {
    std::string request;
    std::int64_t error;
    std::int64_t balance;
    std::int64_t award;
  };
  // The steps depend on each other. Deducting 300 from 1000 leaves 700; 800 is then refused, and
  // 700 under the same order number empties the balance. The first top-up gives 500 and an award
  // of 70, and the last adds 30 to make 100. Inserting or moving a step changes the expected
  // values after it.
  const Step kSteps[] = {
      {CardQuery("PC-01"), 0, 1000, 50},
      {CardQuery("PC-02"), 0x1000000E, 1000, 50},  // on, but no member logged on
      {CardQuery("PC-99"), 0x1000000E, 1000, 50},
      {Deduction("8801", "SN-A", 300), 0, 700, 50},
      {Deduction("8801", "SN-A", 100), 0x2000001E, 700, 50},
      {Deduction("8801", "SN-B", 800), 0x10000013, 700, 50},
      {Deduction("8801", "SN-B", 700), 0, 0, 50},  // a refused order number stays free
      {Deduction("9999", "SN-C", 1), 0x1000001F, 0, 50},
      {TopUp("8801", "SN-D", 500, 20), 0, 500, 70},
      {TopUp("8801", "SN-D", 500, 20), 0x2000001E, 500, 70},
      {TopUp("8801", "SN-A", 1, 0), 0x2000001E, 500, 70},  // one set of order numbers
      {TopUp("8801", "SN-E", 0, 30), 0, 500, 100},         // an award: money 0
  };
  for (const Step& step : kSteps) {
    const Probe& probe = run(step.request);
    ASSERT_EQ(probe.code(), 0u) << step.request;
    EXPECT_EQ(probe.dataError(), step.error) << step.request << " -> " << probe.text().value_or("(no text)");
    // The member is checked after refused steps too, so an answer that reports an error but still
    // moves money fails here.
    EXPECT_EQ(billing->member("8801"), (kqsim::BillingMember{"8801", step.balance, step.award}))
        << step.request;
  }
  // A card query answers with the card number and the error only, while the deduction below also
  // carries both balances. Its amount of 0 leaves the money as it was.
  EXPECT_EQ(run(CardQuery("PC-01")).text(), R"({"data":{"cardNum":"8801","error":0}})");
  EXPECT_EQ(run(Deduction("8801", "SN-F", 0)).text(),
            R"({"data":{"awardBalance":100,"balance":500,"cardNum":"8801","error":0}})");
}

// Each kind of server behaviour gives exactly one outcome.
TEST_F(ExtendSdkTest, FaultyServerGivesOneOutcomePerRequest) {
  const auto billing = connect(Address(8), kSeed);
  struct Case {
    const char* name;
    BillingFault fault;
    std::int32_t timeoutMs;
    std::uint32_t code;
    std::optional<std::string> text;
  };
  // An error inside the answer is still a delivered answer: the code is 0 and the error stands in
  // the text, where 0x10000013 reads 268435475 in decimal. Only codes from the library itself come
  // without text. The late case answers after 600 ms against a limit of 200 ms, while the last one
  // needs 100 of its 2000 ms.
  const Case kCases[] = {
      {"error answer", BillingFault::error(0x10000013), 1000, 0,
       R"({"data":{"error":268435475}})"},
      {"library code", BillingFault::callbackCode(10), 1000, 10, std::nullopt},
      {"dropped", BillingFault::drop(), 300, kExtendTimedOut, std::nullopt},
      {"late", BillingFault::delayed(600ms), 200, kExtendTimedOut, std::nullopt},
      {"delayed in time", BillingFault::delayed(100ms), 2000, 0,
       R"({"data":{"cardNum":"8801","error":0}})"},
  };
  for (const Case& c : kCases) {
    // The fault applies to request type 1, the card query, and each round replaces the one before.
    billing->setFault(1, c.fault);
    // Taken before the request is sent, so the measured time cannot come out shorter than the
    // time-out because of the test itself.
    const Clock::time_point sent = Clock::now();
    const Probe& probe = run(CardQuery("PC-01"), c.timeoutMs);
    EXPECT_EQ(probe.code(), c.code) << c.name;
    EXPECT_EQ(probe.text(), c.text) << c.name;
    if (c.code == kExtendTimedOut) {
      EXPECT_GE(probe.when() - sent, std::chrono::milliseconds(c.timeoutMs)) << c.name;
    }
  }
  // The late answer has come meanwhile and was dropped; other types were never affected.
  billing->clearFaults();
  EXPECT_EQ(run(CardQuery("PC-01")).dataError(), 0);
  EXPECT_EQ(run(kHostInfoRequest).dataError(), 0);
  EXPECT_EQ(g_status.calls(), std::vector<bool>{true});
}

TEST_F(ExtendSdkTest, RequestsWithoutAConnectionFailAtOnce) {
  init(Address(9));  // nothing listens there
  EXPECT_EQ(g_status.waitFor(1), std::vector<bool>{false});
  // The long time-out is deliberate: with no connection the code must be kExtendNotConnected, not
  // a time-out.
  const Probe& probe = run(kHostInfoRequest, 5000);
  EXPECT_EQ(probe.code(), kExtendNotConnected);
  EXPECT_FALSE(probe.text().has_value());
}

TEST_F(ExtendSdkTest, PendingRequestsFailWhenTheConnectionIsLost) {
  const auto billing = connect(Address(10), kSeed);
  // One request is never answered and the other not for 5 seconds, so both are still open when the
  // connection is cut.
  billing->setFault(4, BillingFault::drop());
  billing->setFault(2, BillingFault::delayed(5s));
  Probe& hosts = send(kHostInfoRequest, 5000);
  Probe& deduction = send(Deduction("8801", "SN-L", 10), 5000);
  // Waits until the server has the deduction, so that the cut hits a request already on its way
  // and not one still waiting to be sent.
  ASSERT_TRUE(billing->waitForRequest([](const auto& r) { return r.type == 2; }, kWait));

  const Clock::time_point cut = Clock::now();
  billing->dropConnections();
  for (Probe* probe : {&hosts, &deduction}) {
    ASSERT_TRUE(probe->wait());
    EXPECT_EQ(probe->code(), kExtendNotConnected);
    // Measured from just before the cut. A bound of 2 seconds against time-outs of 5 shows that
    // the loss ended the requests.
    EXPECT_LT(probe->when() - cut, 2s);  // long before their time-out
  }
  EXPECT_EQ(g_status.waitFor(3), (std::vector<bool>{true, false, true}));
}

TEST_F(ExtendSdkTest, DisConnFailsPendingRequestsAndStopsReconnecting) {
  const auto billing = connect(Address(11), kSeed);
  billing->setFault(1, BillingFault::drop());
  Probe& pending = send(CardQuery("PC-01"), 5000);
  ASSERT_TRUE(billing->waitForRequest([](const auto&) { return true; }, kWait));

  ASSERT_EQ(Extend_SDK_DisConn(), 0);
  ASSERT_TRUE(pending.wait());
  EXPECT_EQ(pending.code(), kExtendNotConnected);
  // The closing is seen by the simulator a little later than by the caller, hence a wait instead
  // of a direct check.
  EXPECT_TRUE(billing->waitForOpenConnectionCount(0, kWait));

  // After DisConn the library still takes requests and still answers each one, but with the code
  // for no connection.
  EXPECT_EQ(run(CardQuery("PC-01")).code(), kExtendNotConnected);
  std::this_thread::sleep_for(5 * kRetry);
  // The server was listening all along, so a library that went on retrying would have been
  // accepted a second time by now.
  EXPECT_EQ(billing->acceptedHelloCount(), 1u);
  EXPECT_EQ(billing->openConnectionCount(), 0u);
  // A deliberate close is not a connection failure to report.
  EXPECT_EQ(g_status.calls(), std::vector<bool>{true});
}

TEST_F(ExtendSdkTest, UninitEndsPendingRequestsBeforeItReturnsAndForgetsTheStatusCallback) {
  auto billing = connect(Address(12), kSeed);
  billing->setFault(4, BillingFault::drop());
  Probe& pending = send(kHostInfoRequest, 5000);
  ASSERT_TRUE(billing->waitForRequest([](const auto&) { return true; }, kWait));

  ASSERT_EQ(Extend_SDK_Uninit(), 0);
  // There is deliberately no wait for the Probe: the outcome must already be there when Uninit
  // returns.
  EXPECT_EQ(pending.calls(), 1);
  EXPECT_EQ(pending.code(), kExtendNotConnected);
  EXPECT_TRUE(billing->waitForOpenConnectionCount(0, kWait));
  // Stopping and starting the server would bring a live library back. The hello count must stay at
  // 1 and the status log must not grow.
  billing->stop();
  ASSERT_TRUE(billing->start());
  std::this_thread::sleep_for(5 * kRetry);
  EXPECT_EQ(billing->acceptedHelloCount(), 1u);
  EXPECT_EQ(g_status.calls(), std::vector<bool>{true});
}

TEST_F(ExtendSdkTest, DisConnAndUninitTimesAreRecordedInOrder) {
  const auto billing = connect(Address(13));
  const std::int64_t before = NowNanos();
  Extend_SDK_DisConn();
  std::this_thread::sleep_for(50ms);
  Extend_SDK_Uninit();
  const std::int64_t after = NowNanos();

  std::int64_t disconnects[4] = {};
  std::int64_t uninits[4] = {};
  // The array holds up to four times, and the return value says how many calls were recorded.
  ASSERT_EQ(ExtendStub_DisConnTimes(disconnects, 4), 1u);
  ASSERT_EQ(ExtendStub_UninitTimes(uninits, 4), 1u);
  EXPECT_LE(before, disconnects[0]);
  // The 50 ms pause is 50,000,000 ns, and a sleep never ends early on the steady clock, so this
  // lower bound holds.
  EXPECT_GE(uninits[0] - disconnects[0], 50'000'000);
  EXPECT_LE(uninits[0], after);

  ExtendStub_ResetRecords();
  // With a capacity of 0 a null array is accepted, and the call serves only to ask for the count.
  EXPECT_EQ(ExtendStub_DisConnTimes(nullptr, 0), 0u);
  EXPECT_FALSE(ExtendStub_LastInit(nullptr, 0, nullptr, 0, nullptr));
}

TEST_F(ExtendSdkTest, RequestIsCopiedDuringTheCall) {
  const auto billing = connect(Address(14), kSeed);
  const std::string request = CardQuery("PC-01");
  // The request goes into a heap buffer of exactly its own size, so that it can be both
  // overwritten and freed after the call.
  auto buffer = std::make_unique<char[]>(request.size() + 1);
  std::memcpy(buffer.get(), request.c_str(), request.size() + 1);
  Probe& probe = send(buffer.get());
  // Overwriting before freeing makes a late read visible as a wrong text, even if the freed memory
  // were left untouched.
  std::memset(buffer.get(), 'x', request.size());
  buffer.reset();  // the caller's copy is gone before the request leaves

  ASSERT_TRUE(probe.wait());
  EXPECT_EQ(probe.dataError(), 0);
  ASSERT_EQ(billing->requests().size(), 1u);
  EXPECT_EQ(billing->requests()[0].text, request);
}

// The service's tasks send their next request from inside the callback.
struct Chain {
  // These two are not in the fixture's list, so TearDown does not check them; a test that uses a
  // Chain has to do so itself.
  Probe card;
  Probe deduction;
};

// Records the card's outcome first, so that it is kept whatever becomes of the second request. A
// null text is parsed as an empty one instead of being dereferenced. The request built here is a
// local that dies on return, which works because the library copies it during the call.
void OnCardThenDeduct(std::uint32_t code, const char* text, void* user) {
  auto* chain = static_cast<Chain*>(user);
  Probe::onOutcome(code, text, &chain->card);
  Json::Value root;
  ParseJson(text ? text : "", &root);
  const std::string request = Deduction(root["data"]["cardNum"].asString(), "SN-CHAIN", 250);
  ExtOperation(request.c_str(), &Probe::onOutcome, &chain->deduction, 5000);
}

TEST_F(ExtendSdkTest, CallbackMaySendTheNextRequest) {
  const auto billing = connect(Address(15), kSeed);
  Chain chain;
  const std::string request = CardQuery("PC-01");
  // Goes around send(), because the callback needs the whole Chain as its user pointer and not a
  // single Probe.
  ASSERT_EQ(ExtOperation(request.c_str(), &OnCardThenDeduct, &chain, 3000), 0);
  ASSERT_TRUE(chain.deduction.wait());
  EXPECT_EQ(chain.card.dataError(), 0);
  EXPECT_EQ(chain.deduction.dataError(), 0);
  // The seed gives 1000 and the chained deduction takes 250, which leaves 750.
  EXPECT_EQ(billing->member("8801")->balance, 750);
  // The Chain is a local and is destroyed before TearDown runs, so the library has to be ended
  // here, while the callbacks still have somewhere to write. After this the counts are final.
  Extend_SDK_Uninit();
  EXPECT_EQ(chain.card.calls(), 1);
  EXPECT_EQ(chain.deduction.calls(), 1);
}

TEST_F(ExtendSdkTest, CallsInAnyOrderAreSafe) {
  EXPECT_EQ(Extend_SDK_Uninit(), 0);
  EXPECT_EQ(Extend_SDK_DisConn(), 0);
  EXPECT_EQ(Extend_SDK_DisConn(), 0);
  EXPECT_EQ(Extend_SDK_Uninit(), 0);
  EXPECT_EQ(Extend_SDK_Init(nullptr), -1);
  // A request without a callback is refused with -1, since there would be no way to report its
  // outcome.
  EXPECT_EQ(ExtOperation(kHostInfoRequest, nullptr, nullptr, 100), -1);

  // Not initialised: still one callback, on a thread of the library.
  Probe& early = run(kHostInfoRequest);
  // Answered by a callback with a code, not by a failed call, so callers can handle this case in
  // the same place as a lost connection.
  EXPECT_EQ(early.code(), kExtendNotConnected);

  // A second Init starts afresh (the first may not have connected yet); one
  // connection stays.
  BillingSimulator billing(SimOptions(Address(16)));
  ASSERT_TRUE(billing.start());
  init(Address(16));
  // The second callback writes to a log of its own, so the "up" that follows must belong to this
  // Init and not to the one before.
  init(Address(16), kKey, &OnOtherStatus);
  EXPECT_EQ(g_otherStatus.waitFor(1), std::vector<bool>{true});
  EXPECT_TRUE(billing.waitForOpenConnectionCount(1, kWait));
  EXPECT_EQ(run(kHostInfoRequest).code(), 0u);

  // Init after DisConn and Uninit connects again.
  const std::size_t hellos = billing.acceptedHelloCount();
  Extend_SDK_DisConn();
  Extend_SDK_Uninit();
  Extend_SDK_Uninit();
  g_status.clear();
  init(Address(16));
  EXPECT_EQ(g_status.waitFor(1), std::vector<bool>{true});
  // Compared with the count taken earlier, because the first of the two Inits may or may not have
  // been accepted before the second replaced it.
  EXPECT_EQ(billing.acceptedHelloCount(), hellos + 1);
  EXPECT_EQ(run(kHostInfoRequest).code(), 0u);
  // Three calls with a record were made; the one with a null record is not counted.
  EXPECT_EQ(ExtendStub_InitCount(), 3u);
}

}  // namespace
