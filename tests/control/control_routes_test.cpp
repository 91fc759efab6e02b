// The control routes' logic wired to the control server the way the service
// wires it: the peer check at accept, the body limit, and the three routes'
// answers. A peer that is not loopback is this host's own wired address,
// which the server sees as the caller's.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/host.h"
#include "service/adapters/charge_adapter.h"
#include "service/adapters/platform_probe.h"
#include "service/control/control_server.h"
#include "service/control/peer_allow.h"
#include "tests/link/link_fakes.h"
#include "tests/support/deaf_listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_address.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

class ControlRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(mDir.path() / "charge.conf") << "[config]\nclass=5\n";
    AdapterContext context;
    context.chargeConf = mDir.path() / "charge.conf";
    context.runtimeDir = mDir.path();
    context.outbox = &mOutbox;
    mAdapter = std::make_unique<ChargeAdapter>(std::move(context));
    mAdapter->start();
  }
  void TearDown() override {
    if (mServer) mServer->stop();
  }

  // Starts a server that admits loopback callers and the peers in the list. It listens on all
  // addresses so that a test can also call it through the host's wired address, and port 0 lets
  // the system pick a free port.
  void serve(const std::vector<std::string>& allowed) {
    mAllow = std::make_unique<PeerAllowList>(allowed);
    ControlOptions options;
    options.address = "0.0.0.0";
    options.port = 0;
    mServer = std::make_unique<ControlServer>(options);
    mServer->setPeerCheck([this](const std::string& peer) { return mAllow->admit(peer); });
    mServer->addRoute("GET", "/change", [this](const ControlRequest&) {
      ++mChanges;
      return ControlResponse{};
    });
    mServer->addRoute("POST", "/detect", [](const ControlRequest& request) {
      return ControlResponse{AnswerDetectRequest(request.body, "FreeTDS"), "", "text/plain"};
    });
    mServer->addRoute("POST", "/chargeCardInfo", [this](const ControlRequest& request) {
      // Only a refused card gives 400. A body that cannot be parsed is logged by the adapter and
      // still answered with 200.
      const bool refused = mAdapter->putChargeCard(request.body) == ChargeCardResult::Refused;
      return ControlResponse{refused ? 400 : 200, "", "text/plain"};
    });
    ASSERT_TRUE(mServer->start());
    mPort = mServer->port();
  }
  // Returns the HTTP status, or -1 when no answer came, which is how a connection closed at accept
  // shows up.
  int status(const std::string& host, const char* method, const char* path, const std::string& body = "") {
    httplib::Client client(host, mPort);
    // Small writes go out at once, which keeps Nagle's delay out of the times measured by the slow
    // probe test.
    client.set_tcp_nodelay(true);
    const auto result = std::string(method) == "GET" ? client.Get(path)
                                                       : client.Post(path, body, "application/json");
    return result ? result->status : -1;
  }
  // Whether the next yuren11.0 report carries the pushed card of PC01.
  bool cardStored() {
    // Polling makes the adapter report, so what counts is the newest message. With no message at
    // all the card counts as not stored.
    mAdapter->poll();
    return !mPosted.empty() && mPosted.back().find("\"host\":\"PC01\"") != std::string::npos;
  }

  testing_support::LogCapture mLog;
  testing_support::TempDir mDir;
  std::vector<std::string> mPosted;
  testing_support::FunctionOutbox mOutbox{
      [this](std::string text) { mPosted.push_back(std::move(text)); }};
  std::unique_ptr<ChargeAdapter> mAdapter;
  std::unique_ptr<PeerAllowList> mAllow;
  std::unique_ptr<ControlServer> mServer;
  int mPort = 0;
  std::atomic<int> mChanges{0};
};

constexpr char kCard[] = R"({"hostName":"PC01","hostIp":"10.0.0.1","cardNumMd5":"d"})";

TEST_F(ControlRoutesTest, LoopbackCallerIsServed) {
  serve({});
  EXPECT_EQ(status("127.0.0.1", "POST", "/detect", R"({"class":6})"), 200);
  EXPECT_EQ(status("127.0.0.1", "POST", "/detect", R"({"class":5})"), 500);
  EXPECT_EQ(status("127.0.0.1", "GET", "/detect"), 404);
  EXPECT_EQ(status("127.0.0.1", "GET", "/change"), 200);
  EXPECT_EQ(status("127.0.0.1", "POST", "/chargeCardInfo", "{not json"), 200);
  EXPECT_EQ(status("127.0.0.1", "POST", "/chargeCardInfo", kCard), 200);
  EXPECT_EQ(mChanges, 1);
  // Two lines for three calls to the path: the GET matches no route and never reaches the handler.
  EXPECT_EQ(mLog.count("[Info] recv request to detect charge adapter."), 2);
  EXPECT_EQ(mLog.count("[Error] charge adapter charge card parse failed."), 1);
  EXPECT_TRUE(cardStored());
}

TEST_F(ControlRoutesTest, UnlistedPeerIsClosedUnansweredWithOneLineAndNothingActedUpon) {
  const std::string own = GetLocalIpv4();
  if (own.empty()) GTEST_SKIP() << "no wired IPv4 address to call from";
  serve({"192.0.2.250", "198.51.100.0/24"});
  EXPECT_EQ(status(own, "POST", "/chargeCardInfo", kCard), -1);
  EXPECT_EQ(status(own, "GET", "/change"), -1);
  EXPECT_EQ(status(own, "POST", "/detect", R"({"class":6})"), -1);
  EXPECT_EQ(mChanges, 0);
  EXPECT_EQ(mLog.count("[Warning] control request from " + own + " refused"), 1);  // one line a minute
  EXPECT_EQ(mLog.count("recv request"), 0);
  EXPECT_FALSE(cardStored());
}

TEST_F(ControlRoutesTest, ListedPeerIsServed) {
  const std::string own = GetLocalIpv4();
  if (own.empty()) GTEST_SKIP() << "no wired IPv4 address to call from";
  // The /32 admits exactly this one address.
  serve({own + "/32"});
  EXPECT_EQ(status(own, "POST", "/chargeCardInfo", kCard), 200);
  EXPECT_TRUE(cardStored());
  EXPECT_EQ(mLog.count("refused"), 0);
}

TEST_F(ControlRoutesTest, OversizedBodyGets413UnreadAndUnparsed) {
  serve({});
  // The padding alone fills the limit, so the JSON around it takes the body over. It is
  // well-formed and names PC01, so a card stored from it would be noticed.
  const std::string big = R"({"hostName":"PC01","pad":")" + std::string(PeerAllowList::kMaxBodyBytes, 'x') + "\"}";
  EXPECT_EQ(status("127.0.0.1", "POST", "/chargeCardInfo", big), 413);
  EXPECT_EQ(status("127.0.0.1", "POST", "/detect", big), 413);
  // No such line means that the detect handler did not run, so the 413 came before the route.
  EXPECT_EQ(mLog.count("recv request"), 0);
  EXPECT_FALSE(cardStored());
}

// A probe of a server that gives no answer holds only its own request.
TEST_F(ControlRoutesTest, SlowProbeDoesNotHoldOtherRequests) {
  // The SDK's port is fixed: an address of this run's own.
  const std::string address = testing_support::FreeLoopbackAddress({11138});
  testing_support::DeafListener deaf(address, 11138);
  ASSERT_TRUE(deaf.ready());
  serve({});
  std::atomic<int> probeStatus{0};
  const auto begin = std::chrono::steady_clock::now();
  std::thread probe([&] {
    probeStatus =
        status("127.0.0.1", "POST", "/detect", R"({"class":1,"addr":")" + address + "\"}");
  });
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return mLog.count("[Info] recv request to detect charge adapter.") == 1; }));
  EXPECT_EQ(status("127.0.0.1", "POST", "/chargeCardInfo", kCard), 200);
  EXPECT_EQ(status("127.0.0.1", "GET", "/change"), 200);
  EXPECT_EQ(probeStatus, 0);  // still waiting for its answer
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
  probe.join();
  EXPECT_EQ(probeStatus, 500);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
}

}  // namespace
