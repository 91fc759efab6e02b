// The local control endpoints of the real service program over HTTP: the
// answers and log lines of "/detect", "/change" and "/chargeCardInfo", and
// who may call them. Every tree has a control port of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/host.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/deaf_listener.h"
#include "tests/support/loopback_address.h"
#include "tests/support/service_process.h"
#include "tests/support/wait.h"

namespace {

using namespace e2e_test;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kSdkPort = 11138;
constexpr char kDetectLine[] = "[Info] recv request to detect charge adapter.";
constexpr char kCard[] = R"({"hostName":"PC01","hostIp":"10.0.0.1","cardNumMd5":"d"})";

void WriteChargeConf(const ServiceTree& tree, int platformClass) {
  WriteTextFile(tree.root() / "config" / "charge.conf",
                "[config]\nclass=" + std::to_string(platformClass) + "\n");
}

int Request(const std::string& host, int port, const std::string& method, const std::string& path,
            const std::string& body = "") {
  httplib::Client client(host, port);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(20, 0);
  const auto result = method == "GET" ? client.Get(path.c_str())
                                      : client.Post(path.c_str(), body, "application/json");
  return result ? result->status : -1;
}

std::size_t CountOf(const std::vector<std::string>& entries, const std::string& entry) {
  return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
}

// A service on the TongLian platform (no outside party needed), serving.
// Gives tree a control port of its own that listens on every address and
// serves only allowItems (the items of the TOML array), on platform
// platformClass; the port.
int WriteAllowListTree(ServiceTree& tree, const std::string& allowItems, int platformClass) {
  tree.writeConfig("");  // gives the tree its own port
  const int port = tree.httpPort();
  tree.writeRawConfig("[chadapter]\nruntime_dir = '" + tree.runtimeDir().string() +
                      "'\nhttp_port = " + std::to_string(port) + "\ncontrol_allow = [" +
                      allowItems + "]\n");
  WriteChargeConf(tree, platformClass);
  return port;
}

// Whether the service comes to answer on the loopback address.
bool AnswersOnLoopback(int port) {
  return testing_support::WaitUntil(
      [&] { return Request("127.0.0.1", port, "POST", "/detect", R"({"class":6})") == 200; });
}

class ControlE2eTest : public ::testing::Test {
 protected:
  void start(int platformClass = 6) {
    mTree.writeConfig("");
    WriteChargeConf(mTree, platformClass);
    mService = std::make_unique<ServiceProcess>(mTree);
    ASSERT_TRUE(mService->waitUntilServing()) << mService->describe();
  }
  int request(const std::string& method, const std::string& path, const std::string& body = "") {
    return Request("127.0.0.1", mTree.httpPort(), method, path, body);
  }

  ServiceTree mTree;
  std::unique_ptr<ServiceProcess> mService;
};

struct DetectCase {
  const char* method;
  const char* body;
  int status;
  const char* line;  // logged besides the request line, or null
};

TEST_F(ControlE2eTest, DetectAnswersAndLines) {
  start();
  const DetectCase cases[] = {
      {"POST", R"({"class":6})", 200, nullptr},
      {"POST", R"({"class":5})", 500, nullptr},
      {"POST", "not json", 500, "[Error] charge adapter detect parse failed."},
      {"POST", R"({"class":"1"})", 500, "[Error] charge adapter detect parse exception."},
      {"GET", "", 404, nullptr},
  };
  std::size_t detects = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(request(c.method, "/detect", c.body), c.status) << c.method << " " << c.body;
    if (std::string(c.method) == "POST") ++detects;
    if (c.line) {
      EXPECT_TRUE(mService->waitForLogEntry(c.line)) << c.body << mService->describe();
    }
  }
  EXPECT_EQ(CountOf(mTree.logEntries(), kDetectLine), detects);
}

TEST_F(ControlE2eTest, SdkServerRefusingOrSilentAnswers500) {
  // The SDK's port is fixed: an address of this run's own, where nothing listens yet.
  const std::string address = testing_support::FreeLoopbackAddress({kSdkPort});
  const std::string body = R"({"class":1,"addr":")" + address + "\"}";
  start();
  auto begin = Clock::now();
  EXPECT_EQ(request("POST", "/detect", body), 500);
  EXPECT_LT(Clock::now() - begin, 800ms);

  testing_support::DeafListener deaf(address, kSdkPort);
  ASSERT_TRUE(deaf.ready());
  begin = Clock::now();
  EXPECT_EQ(request("POST", "/detect", body), 500);
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
}

TEST_F(ControlE2eTest, ChangeAnswersAfterTheCloseAndStartLines) {
  start(6);
  WriteChargeConf(mTree, 5);
  EXPECT_EQ(request("GET", "/change"), 200);
  const auto entries = mTree.logEntries();
  const auto change = std::find(entries.begin(), entries.end(), "[Info] recv request to change charge adapter.");
  const auto close = std::find(change, entries.end(), "[Info] close charge adapter[tonglian].");
  const auto open = std::find(close, entries.end(), "[Info] start charge adapter[yuren11.0].");
  EXPECT_NE(open, entries.end()) << mService->describe();
}

// Pushed while the platform is TongLian, the card is not kept for the
// yuren11.0 platform that follows.
TEST_F(ControlE2eTest, ChargeCardOnAnotherPlatformStoresNothing) {
  start(6);
  EXPECT_EQ(request("POST", "/chargeCardInfo", kCard), 200);
  EXPECT_EQ(request("POST", "/chargeCardInfo", "not json"), 200);
  WriteChargeConf(mTree, 5);
  EXPECT_EQ(request("GET", "/change"), 200);
  const auto report = mService->waitForLogEntry(
      [](const std::string& entry) {
        return entry.find("send no base64 host info:") != std::string::npos &&
               entry.find("\"class\":5") != std::string::npos;
      },
      40s);
  ASSERT_TRUE(report) << mService->describe();
  EXPECT_NE(report->find("\"machines\":[]"), std::string::npos) << *report;
  EXPECT_EQ(CountOf(mTree.logEntries(), "[Error] charge adapter charge card parse failed."), 0u);
}

// Pushed records over their bounds or not UTF-8 are refused with 400;
// within them, 200.
TEST_F(ControlE2eTest, ChargeCardOverItsBoundsGets400) {
  start(5);
  const std::string longName(65, 'n');
  EXPECT_EQ(request("POST", "/chargeCardInfo",
                    R"({"hostName":")" + longName + R"(","hostIp":"10.0.0.1","cardNumMd5":"d"})"),
            400);
  EXPECT_EQ(request("POST", "/chargeCardInfo", R"({"hostName":"PC01","hostIp":"PC01","cardNumMd5":"d"})"), 400);
  EXPECT_EQ(request("POST", "/chargeCardInfo", "{\"hostName\":\"PC\xFC\",\"hostIp\":\"10.0.0.1\",\"cardNumMd5\":\"d\"}"),
            400);
  EXPECT_EQ(request("POST", "/chargeCardInfo", kCard), 200);
  EXPECT_EQ(request("POST", "/chargeCardInfo", "not json"), 200);
  EXPECT_TRUE(mService->waitForLogEntry("[Warning] charge adapter charge card refused: hostName over 64 characters."))
      << mService->describe();
}

// What a web page on this machine can send: refused, and nothing done.
TEST_F(ControlE2eTest, RequestsFromWebPagesGet403) {
  start();
  httplib::Client client("127.0.0.1", mTree.httpPort());
  const auto fromPage = client.Get("/change", httplib::Headers{{"Origin", "http://example.com"}});
  ASSERT_TRUE(fromPage);
  EXPECT_EQ(fromPage->status, 403);
  httplib::Client rebound("127.0.0.1", mTree.httpPort());
  const auto renamed = rebound.Post("/detect", httplib::Headers{{"Host", "rebound.example.com"}},
                                    R"({"class":6})", "text/plain");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, 403);
  EXPECT_EQ(CountOf(mTree.logEntries(), "[Info] recv request to change charge adapter."), 0u);
  EXPECT_EQ(CountOf(mTree.logEntries(), kDetectLine), 0u);
}

TEST_F(ControlE2eTest, OversizedBodyGets413) {
  start();
  const std::string big = R"({"class":6,"pad":")" + std::string(70 * 1024, 'x') + "\"}";
  EXPECT_EQ(request("POST", "/detect", big), 413);
  EXPECT_EQ(CountOf(mTree.logEntries(), kDetectLine), 0u);
}

// This host's own wired address reaches the service as a peer that is not
// loopback. With no control_allow the port listens on loopback only, so
// that address reaches nothing at all.
TEST_F(ControlE2eTest, WithoutAnAllowListOtherAddressesReachNothing) {
  const std::string own = GetLocalIpv4();
  if (own.empty()) GTEST_SKIP() << "no wired IPv4 address to call from";
  start(5);
  EXPECT_EQ(Request(own, mTree.httpPort(), "POST", "/chargeCardInfo", kCard), -1);
  EXPECT_EQ(Request(own, mTree.httpPort(), "GET", "/change"), -1);
  EXPECT_EQ(request("POST", "/detect", R"({"class":6})"), 200);
  const auto entries = mTree.logEntries();
  EXPECT_EQ(CountOf(entries, "[Info] recv request to change charge adapter."), 0u);
}

// With an allow list the port listens on every address; a peer outside the
// list is closed at accept, unanswered, with one line a minute however often
// it calls.
TEST(ControlE2e, PeerOutsideTheAllowListIsClosedUnansweredWithOneLine) {
  const std::string own = GetLocalIpv4();
  if (own.empty()) GTEST_SKIP() << "no wired IPv4 address to call from";
  ServiceTree tree;
  const int port = WriteAllowListTree(tree, R"("192.0.2.250", "198.51.100.0/24")", 5);
  ServiceProcess service(tree);
  ASSERT_TRUE(AnswersOnLoopback(port)) << service.describe();
  EXPECT_EQ(Request(own, port, "POST", "/chargeCardInfo", kCard), -1);
  EXPECT_EQ(Request(own, port, "GET", "/change"), -1);
  EXPECT_EQ(Request(own, port, "GET", "/change"), -1);
  const std::string line = "[Warning] control request from " + own + " refused.";
  ASSERT_TRUE(testing_support::WaitUntil([&] { return CountOf(tree.logEntries(), line) == 1; }))
      << service.describe();
  EXPECT_EQ(CountOf(tree.logEntries(), "[Info] recv request to change charge adapter."), 0u);
  EXPECT_EQ(CountOf(tree.logEntries(), line), 1u);
}

TEST(ControlE2e, PeerOnTheAllowListIsServed) {
  const std::string own = GetLocalIpv4();
  if (own.empty()) GTEST_SKIP() << "no wired IPv4 address to call from";
  ServiceTree tree;
  const int port = WriteAllowListTree(tree, "\"" + own + "/32\"", 6);
  ServiceProcess service(tree);
  ASSERT_TRUE(AnswersOnLoopback(port)) << service.describe();
  EXPECT_EQ(Request(own, port, "POST", "/detect", R"({"class":6})"), 200);
}

}  // namespace
