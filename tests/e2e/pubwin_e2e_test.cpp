// The real service program on the Pubwin platform (class 3): the simulated
// Pubwin server lists the logged-on computers, the simulated relay receives
// the host report.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "sim/pubwin/pubwin_simulator.h"
#include "sim/relay/relay_simulator.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/marker_probe.h"
#include "tests/support/service_process.h"

namespace {

using namespace e2e_test;

// Both simulators start before the service because their ports go into its two settings files. The
// relay's copy of the host report then shows what the service made of the server's list.
TEST(ServicePubwin, ReportsTheServersComputersWithCardsInBase64) {
  kqsim::PubwinOptions pubwinOptions;
  // Port 0 lets the system pick a free port; pubwin.port() supplies the real one for charge.conf
  // below.
  pubwinOptions.port = 0;
  kqsim::PubwinSimulator pubwin(pubwinOptions);
  ASSERT_TRUE(pubwin.start());
  // PC02 has no card number, so it must be missing from the report, whose machines array closes
  // right after PC01.
  pubwin.setComputers({{"PC01", "10.0.0.1", "880001"}, {"PC02", "10.0.0.2", ""}});
  kqsim::RelaySimulator relay{kqsim::RelayOptions{}};
  ASSERT_TRUE(relay.start());

  ServiceTree tree;
  tree.writeConfig("[config]\nip = \"127.0.0.1\"\n[kqserver]\ntransport = " +
                   std::to_string(relay.port()) + "\n");
  WriteTextFile(tree.root() / "config" / "charge.conf",
                "[config]\nclass=3\naddr=127.0.0.1\nport=" + std::to_string(pubwin.port()) + "\n");
  ServiceProcess service(tree);
  ASSERT_TRUE(service.waitForLogEntry("[Info] start charge adapter[pubwin].")) << service.describe();
  EXPECT_TRUE(tree.connectionMarkerUp());

  const auto report = relay.waitForMessage(
      [](const std::string& text) { return text.find("\"type\":\"chhost\"") != std::string::npos; },
      kFirstReport);
  ASSERT_TRUE(report.has_value()) << service.describe();
  // rfind with position 0 matches only at the start of the text, so whatever follows the data
  // object is left unchecked. The card 880001 appears as ODgwMDAx, its Base64 form.
  EXPECT_EQ(report->rfind(R"({"data":{"class":3,"machines":[{"card":"ODgwMDAx","host":"PC01","ip":"10.0.0.1"}]},)", 0),
            0u)
      << *report;
  // By the first report the server has been asked exactly once.
  EXPECT_EQ(pubwin.requests().size(), 1u);

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(10s), ProcessEnd::Exited(0));
  EXPECT_TRUE(pubwin.waitForOpenConnectionCount(0, 5s));
  const auto entries = tree.logEntries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "[Info] close charge adapter[pubwin]."), entries.end());
}

}  // namespace
