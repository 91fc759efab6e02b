// The stop of the real service program is bounded whatever the cloud does:
// with order confirmations stuck at the cloud (as many as the pool runs at
// once) and more queued behind them, SIGTERM ends the program cleanly
// within 10 s, each unfinished confirmation abandoned with a log line and
// its order left in state 1.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/net.h"
#include "tests/e2e/command_site.h"
#include "tests/support/deaf_listener.h"
#include "tests/support/service_program.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandSite;
using testing_support::WaitUntil;

constexpr char kSeed[] = R"({
  "computers": [{"pcName": "PC-01", "ip": "10.9.0.1", "cardNum": "880001"}],
  "members": [{"cardNum": "880001", "balance": 100000, "award": 0}]
})";

// Confirmations the service runs at once; the orders beyond them queue.
constexpr int kPool = 32;
// Three rounds of the pool: without a bounded stop even the 5 s read
// time-out of a silent cloud would add up to more than 10 s.
constexpr int kOrders = 3 * kPool;

// Connection attempts on this machine that wait for address:port to answer
// (state SYN_SENT in /proc/net/tcp).
int WaitingConnects(const std::string& address, std::uint16_t port) {
  // The table prints the address in network byte order read as a number of this machine.
  char remote[32];
  std::snprintf(remote, sizeof remote, "%08X:%04X", *platform::ParseIpv4(address), port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    count += peer == remote && state == "02";
  }
  return count;
}

kqsim::RelayCommand TopUp(int i) {
  kqsim::RelayCommand command;
  command.event = "cwfzc";
  command.sn = "SN-STOP-" + std::to_string(i);
  command.ip = "10.9.0.1";
  command.host = "PC-01";
  command.som = 1;
  return command;
}

struct StuckCloud {
  const char* name;
  std::uint16_t basePort;
  // Makes the cloud keep every confirmation waiting from now on.
  std::function<void(CommandSite&, std::unique_ptr<testing_support::DeafListener>*)> stick;
  // True once a pool's worth of confirmations waits at the cloud.
  std::function<bool(CommandSite&)> poolStuck;
  // The confirmations wait in their connect. Winsock cannot end a connect
  // in progress from another thread: the Windows program waits for the
  // system's own connect limit (about 21 s), so the case is Linux only.
  bool waitsInConnect = false;
};

bool ConfirmationsAtTheSimulator(CommandSite& site) {
  int count = 0;
  for (const auto& request : site.cloud().requests()) {
    count += request.path == kqsim::kCloudChargedPath;
  }
  return count >= kPool;
}

TEST(ServiceStop, EndsWithinTenSecondsWithConfirmationsStuckAtTheCloud) {
  const std::vector<StuckCloud> clouds = {
      {"the cloud never accepts", 21041,
       [](CommandSite& site, std::unique_ptr<testing_support::DeafListener>* deaf) {
         const std::uint16_t port = site.cloud().port();
         site.cloud().stop();
         *deaf = std::make_unique<testing_support::DeafListener>(site.address(), port);
         ASSERT_TRUE((*deaf)->ready());
       },
       [](CommandSite& site) {
         return WaitingConnects(site.address(), site.cloud().port()) >= kPool;
       },
       true},
      {"the cloud accepts and stays silent", 21043,
       [](CommandSite& site, std::unique_ptr<testing_support::DeafListener>*) {
         kqsim::CloudReply never = kqsim::CloudReply::answer(200, R"({"status":200})");
         never.delay = 1h;
         site.cloud().setReply(kqsim::kCloudChargedPath, never);
       },
       ConfirmationsAtTheSimulator},
  };
  for (const StuckCloud& cloud : clouds) {
    SCOPED_TRACE(cloud.name);
    if (cloud.waitsInConnect && testing_support::TestsWindowsProgram()) continue;
    CommandSite site(cloud.basePort);
    std::string why;
    ASSERT_TRUE(site.start(kSeed, &why)) << why;
    std::unique_ptr<testing_support::DeafListener> deaf;
    cloud.stick(site, &deaf);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    for (int i = 0; i < kOrders; ++i) ASSERT_TRUE(site.relay().sendCommand(TopUp(i)));
    ASSERT_TRUE(WaitUntil([&] { return site.billing().requests().size() >= kOrders; }, 30s))
        << site.service().describe();
    ASSERT_TRUE(WaitUntil([&] { return cloud.poolStuck(site); }, 15s)) << site.service().describe();

    const auto stopping = std::chrono::steady_clock::now();
    site.service().signal(SIGTERM);
    const auto end = site.service().waitForExit(20s);
    const auto took = std::chrono::steady_clock::now() - stopping;
    EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";
    ASSERT_TRUE(end) << "still running after 20 s";
    EXPECT_EQ(*end, testing_support::ProcessEnd::Exited(0));

    int abandoned = 0, cut = 0;
    for (const std::string& entry : site.tree().logEntries()) {
      abandoned += entry.rfind("[Warning] cloud job abandoned at stop: ", 0) == 0;
      cut += entry.find("confirmation abandoned at stop, it stays in state 1.") != std::string::npos;
    }
    EXPECT_EQ(abandoned, kOrders - kPool) << "one line for each queued confirmation";
    EXPECT_EQ(cut, kPool) << "one line for each confirmation cut short";
    // Every order was carried out at billing: none may be left in state 0,
    // where a resend would be carried out again.
    int awaiting = 0;
    for (const auto& row : testing_support::ReadJournal(site.journalFile())) {
      awaiting += row.state == 1;
    }
    EXPECT_EQ(awaiting, kOrders);
  }
}

}  // namespace
