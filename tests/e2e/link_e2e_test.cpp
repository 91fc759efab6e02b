// The real service program linked to the relay simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "common/host.h"
#include "sim/relay/relay_simulator.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/service_process.h"

namespace {

using namespace e2e_test;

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

}  // namespace
