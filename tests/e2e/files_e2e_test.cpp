// The real service program against other local users: names planted where
// its markers go.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "sim/pubwin/pubwin_simulator.h"
#include "tests/support/marker_probe.h"
#include "tests/support/service_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ProcessEnd;
using testing_support::ReadFile;
using testing_support::ServiceProcess;
using testing_support::ServiceTree;
using testing_support::WriteTextFile;

constexpr char kDuplicate[] = "[Warning] kqchadapter duplicate process.";
constexpr char kStop[] = "[Info] kqchadapter stop.";

bool Contains(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// A root service once wrote its process id through a symlink that another
// user had put in place of the instance marker.
TEST(PlantedMarker, SymlinkAsTheInstanceMarkerFailsTheStartAndItsTargetStays) {
  ServiceTree tree;
  tree.writeConfig("");
  const auto target = tree.root() / "precious";
  WriteTextFile(target, "precious");
  std::filesystem::create_symlink(target, tree.markerFile());

  ServiceProcess service(tree);
  const auto end = service.waitForExit();
  ASSERT_TRUE(end) << "still running\n" << service.describe();
  EXPECT_EQ(*end, ProcessEnd::Exited(255)) << service.describe();
  const auto entries = tree.logEntries();
  EXPECT_TRUE(Contains(entries, "[Error] kqchadapter instance marker " +
                                    tree.markerFile().string() + " is not a regular file, refused."))
      << service.describe();
  EXPECT_FALSE(Contains(entries, kDuplicate)) << service.describe();
  EXPECT_TRUE(Contains(entries, kStop)) << service.describe();
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(tree.markerFile()));
  EXPECT_FALSE(std::filesystem::exists(tree.journalDir())) << "the manager was started";
}

// A FIFO named ChargeConn once held the start for good: opening it waited
// for a writer.
TEST(PlantedMarker, FifoAsTheConnectionMarkerIsRefusedAndTheServiceRuns) {
  kqsim::PubwinOptions pubwinOptions;
  pubwinOptions.port = 0;
  kqsim::PubwinSimulator pubwin(pubwinOptions);
  ASSERT_TRUE(pubwin.start());
  ServiceTree tree;
  tree.writeConfig("");
  WriteTextFile(tree.root() / "config" / "charge.conf",
                "[config]\nclass=3\naddr=127.0.0.1\nport=" + std::to_string(pubwin.port()) + "\n");
  const auto marker = tree.runtimeDir() / "ChargeConn";
  ASSERT_TRUE(testing_support::MakeFifo(marker));

  ServiceProcess service(tree);
  EXPECT_TRUE(service.waitForLogEntry("[Error] charge adapter connection marker " + marker.string() +
                                      " is not a regular file, refused."))
      << service.describe();
  EXPECT_TRUE(service.waitUntilServing()) << service.describe();
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(10s), ProcessEnd::Exited(0)) << service.describe();
  EXPECT_TRUE(std::filesystem::is_fifo(marker));
}

}  // namespace
