// The real service program linked to the relay simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <regex>

#include "common/host.h"
#include "sim/relay/relay_simulator.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/service_process.h"
#include "tests/support/wait.h"

namespace {

using namespace e2e_test;
using testing_support::WaitUntil;

// The relay stand-in as a program of its own, so that it can be frozen.
std::filesystem::path RelayProgram() { return KQ_RELAY_SIM_BINARY; }

// The port of its "listening on ADDR:PORT/async_app" line, once written.
std::optional<int> ListeningPort(const std::filesystem::path& console) {
  static const std::regex kListening("listening on [0-9.]+:([0-9]+)/async_app");
  std::smatch match;
  const std::string text = ReadFile(console);
  if (!std::regex_search(text, match, kListening)) return std::nullopt;
  return std::stoi(match[1]);
}

int Count(const std::vector<std::string>& entries, const std::string& entry) {
  return static_cast<int>(std::count(entries.begin(), entries.end(), entry));
}

TEST(ServiceLink, ConnectsWithItsUrlAndKeepsTheTokenOutOfTheLog) {
  kqsim::RelayOptions options;
  options.nid = "7788";
  options.token = "e2e-Secret-Token";
  kqsim::RelaySimulator relay(options);
  ASSERT_TRUE(relay.start());
  ServiceTree tree;
  tree.writeConfig("[config]\nip = \"127.0.0.1\"\n[kqserver]\ntransport = " +
                   std::to_string(relay.port()) + "\n");
  ServiceProcess service(tree);
  ASSERT_TRUE(service.waitForLogEntry("[Info] update netbar info success. nid:7788"));

  const auto connection = relay.connections().at(0);
  EXPECT_EQ(connection.params.at("app_id"), "2009");
  EXPECT_EQ(connection.params.at("ip"), GetLocalIpv4());
  EXPECT_TRUE(service.waitForLogEntry(
      R"([Info] recv kqtranform message:{"data":{"nid":"7788","token":""},"type":"token"}.)"));

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(10s), ProcessEnd::Exited(0));
  const auto entries = tree.logEntries();
  EXPECT_TRUE(std::none_of(entries.begin(), entries.end(), [](const std::string& entry) {
    return entry.find("e2e-Secret-Token") != std::string::npos;
  }));
  EXPECT_EQ(entries.back(), "[Info] ======================================");
}

// A frozen relay (SIGSTOP: its connections stay open, nothing is answered)
// is noticed by the unanswered ping within 45 s: the link counts as lost,
// with the usual lines, and comes back once the relay runs again.
TEST(ServiceLink, AFrozenRelayIsNoticedWithin45SecondsAndTheLinkComesBack) {
  // The worst case is 42 s of the 45: under Wine the program took 44.5 s,
  // too close to tell a fault from Wine. The pings and their cut run under
  // Wine in the link client's own tests.
  SKIP_FOR_WINDOWS_PROGRAM("under Wine the 45 s bound leaves no margin");
  ServiceTree relayTree;
  ServiceProcess::Options relayOptions;
  relayOptions.program = RelayProgram();
  relayOptions.arguments = {"--listen", "127.0.0.1:0", "--nid", "4455"};
  ServiceProcess relay(relayTree, relayOptions);
  std::optional<int> port;
  ASSERT_TRUE(WaitUntil([&] { return (port = ListeningPort(relayTree.root() / "console.txt")).has_value(); }, 10s))
      << relay.describe();
  ServiceTree tree;
  tree.writeConfig("[config]\nip = \"127.0.0.1\"\n[kqserver]\ntransport = " + std::to_string(*port) + "\n");
  ServiceProcess service(tree);
  ASSERT_TRUE(service.waitForLogEntry("[Info] update netbar info success. nid:4455", 10s)) << service.describe();

  relay.signal(SIGSTOP);
  ASSERT_TRUE(service.waitForLogEntry(
      [](const std::string& entry) {
        return entry.rfind("[Warning] connect with kqtranform lost, now reconnect.mLocation:ws://127.0.0.1:", 0) == 0;
      },
      45s))
      << service.describe();
  const auto entries = tree.logEntries();
  const auto cut = std::find(entries.begin(), entries.end(),
                             "[Warning] kqtransform answered no ping within 10000 ms, cut the connection.");
  ASSERT_NE(cut, entries.end()) << service.describe();
  EXPECT_NE(std::find(cut, entries.end(), "[Info] disconnect with kqtransform."), entries.end());

  relay.signal(SIGCONT);
  EXPECT_TRUE(WaitUntil([&] { return Count(tree.logEntries(), "[Info] connect with kqtransform success.") == 2; }, 15s))
      << service.describe();
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(10s), ProcessEnd::Exited(0));
}

}  // namespace
