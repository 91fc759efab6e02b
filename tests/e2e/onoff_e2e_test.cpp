// The real service program on the TongLian platform (class 6): on/off lists
// from the simulated relay build the table that the host report carries.
// Needs the manager to hand "onoffcomputer" messages to OnlineComputers and
// its snapshot to the adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "sim/relay/relay_messages.h"
#include "sim/relay/relay_simulator.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/service_process.h"

namespace {

using namespace e2e_test;

std::string RawList(const std::string& elements) {
  return R"({"type":"tonglian","event":"onoffcomputer","data":{"list":[)" + elements + "]}}";
}

TEST(ServiceOnOff, ListsBuildTheReportedTable) {
  kqsim::RelaySimulator relay{kqsim::RelayOptions{}};
  ASSERT_TRUE(relay.start());
  ServiceTree tree;
  tree.writeConfig("[config]\nip = \"127.0.0.1\"\n[kqserver]\ntransport = " +
                   std::to_string(relay.port()) + "\n");
  WriteTextFile(tree.root() / "config" / "charge.conf", "[config]\nclass=6\n");
  ServiceProcess service(tree);
  ASSERT_TRUE(relay.waitForOpenConnectionCount(1, 10s)) << service.describe();

  const std::vector<std::string> messages = {
      // on, three computers
      kqsim::BuildOnOffMessage({{0, "PC01", "192.168.001.005", "M-1"},
                                {0, "PC02", "10.0.0.2", "M-2"},
                                {0, "PC03", "10.0.0.3", "M-3"}}),
      // on again: replaced
      kqsim::BuildOnOffMessage({{0, "PC01", "10.0.0.1", "M-9"}}),
      // off
      kqsim::BuildOnOffMessage({{1, "PC02", "10.0.0.2", ""}}),
      // unknown flag: logged, nothing changes
      kqsim::BuildOnOffMessage({{2, "PC04", "10.0.0.4", "M-4"}}),
      // flag as text ends the message; the element before it stays
      RawList(R"({"flag":0,"pc_name":"PC05","ip":"10.0.0.5","member_code":"M-5"},)"
              R"({"flag":"1","pc_name":"PC03","ip":"10.0.0.3"},)"
              R"({"flag":0,"pc_name":"PC06","ip":"10.0.0.6","member_code":"M-6"})"),
      // an address part that is no number ends the message the same way
      RawList(R"({"flag":0,"pc_name":"PC07","ip":"10.0.0.7","member_code":"M-7"},)"
              R"({"flag":0,"pc_name":"PC08","ip":"10.0.x.8","member_code":"M-8"})"),
  };
  for (const std::string& text : messages) ASSERT_TRUE(relay.sendText(text));
  ASSERT_TRUE(service.waitForLogEntry("[Info] recv kqtranform message:" + messages.back() + "."))
      << service.describe();

  const auto report = relay.waitForMessage(
      [](const std::string& text) { return text.find("\"type\":\"chhost\"") != std::string::npos; },
      kFirstReport);
  ASSERT_TRUE(report.has_value()) << service.describe();
  EXPECT_EQ(report->rfind(R"({"data":{"class":6,"machines":[)"
                          R"({"card":"M-9","host":"PC01","ip":"10.0.0.1"},)"
                          R"({"card":"M-3","host":"PC03","ip":"10.0.0.3"},)"
                          R"({"card":"M-5","host":"PC05","ip":"10.0.0.5"},)"
                          R"({"card":"M-7","host":"PC07","ip":"10.0.0.7"}]},)",
                          0),
            0u)
      << *report;

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(10s), ProcessEnd::Exited(0));
  const auto entries = tree.logEntries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(),
                       "[Error] tonglian chadapter message onoff_flag error."),
            1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "[Error] parse kqtranform message failed."), 2);
}

}  // namespace
