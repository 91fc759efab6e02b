// The real service program without the billing SDK library beside it: the
// SDK's platform stays down with one clear line, and the program keeps
// serving; a library put in place later counts at the next adapter start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "sim/pubwin/pubwin_simulator.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/loopback_address.h"
#include "tests/support/service_process.h"
#include "tests/support/wait.h"

namespace {

using namespace e2e_test;

constexpr char kStartExtend[] = "[Info] start charge adapter[extend].";

int GetChange(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(20, 0);
  const auto result = client.Get("/change");
  return result ? result->status : -1;
}

std::size_t CountOf(const ServiceTree& tree, const std::string& entry) {
  const auto entries = tree.logEntries();
  return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
}

// The Error line for the library at path, as the program names it.
std::string MissingLine(const std::filesystem::path& library, const std::string& reason) {
  return "[Error] charge adapter[extend] cannot load the SDK library " +
         testing_support::ProgramPath(library) + ": " + reason + "; the platform stays down.";
}

int GetStatus(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20, 0);
  const auto result = client.Get("/status");
  return result ? result->status : -1;
}

void WriteChargeConf(const ServiceTree& tree, int platformClass) {
  // Nothing listens at this address's SDK port: with the library there, the
  // platform still stays down, so only the library's lines differ.
  const std::string address = testing_support::FreeLoopbackAddress({11138});
  WriteTextFile(tree.root() / "config" / "charge.conf",
                "[config]\nclass=" + std::to_string(platformClass) + "\naddr=" + address + "\n");
}

TEST(SdkLibraryE2eTest, WithoutTheLibraryTheSdkPlatformStaysDownAndTheServiceServes) {
  ServiceTree tree(testing_support::ProgramFileName("kqchadapter64"), ServiceTree::SdkLibrary::Missing);
  tree.writeConfig("");
  WriteChargeConf(tree, 1);
  ServiceProcess service(tree);
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  const std::filesystem::path library = tree.programDir() / testing_support::SdkLibraryName();
  const std::string missing = MissingLine(library, "no such file");
  ASSERT_TRUE(service.waitForLogEntry(missing)) << service.describe();
  EXPECT_TRUE(service.waitForLogEntry(kStartExtend));
  EXPECT_FALSE(tree.connectionMarkerUp());
  EXPECT_EQ(GetStatus(tree.httpPort()), 503);

  // Each adapter start tries again, and the other platforms are served.
  EXPECT_EQ(GetChange(tree.httpPort()), 200);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return CountOf(tree, missing) == 2; }))
      << service.describe();
  WriteChargeConf(tree, 6);
  EXPECT_EQ(GetChange(tree.httpPort()), 200);
  EXPECT_TRUE(service.waitForLogEntry("[Info] start charge adapter[TongLian]."));
  EXPECT_TRUE(service.waitForLogEntry("[Info] charge adapter[default] connect okay."));

  // The technician puts the library in place: the next start loads it.
  std::filesystem::copy_file(testing_support::SdkLibraryFile(), library);
  WriteChargeConf(tree, 1);
  EXPECT_EQ(GetChange(tree.httpPort()), 200);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return CountOf(tree, kStartExtend) == 3; }))
      << service.describe();
  EXPECT_EQ(CountOf(tree, missing), 2u);
  EXPECT_TRUE(service.running());
}

// A cafe on another platform has no SDK library at all: the program starts
// and its platform comes up.
TEST(SdkLibraryE2eTest, WithoutTheLibraryThePubwinPlatformRuns) {
  kqsim::PubwinOptions pubwinOptions;
  pubwinOptions.port = 0;
  kqsim::PubwinSimulator pubwin(pubwinOptions);
  ASSERT_TRUE(pubwin.start());
  ServiceTree tree(testing_support::ProgramFileName("kqchadapter64"), ServiceTree::SdkLibrary::Missing);
  tree.writeConfig("");
  WriteTextFile(tree.root() / "config" / "charge.conf",
                "[config]\nclass=3\naddr=127.0.0.1\nport=" + std::to_string(pubwin.port()) + "\n");
  ServiceProcess service(tree);
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  ASSERT_TRUE(service.waitForLogEntry("[Info] start charge adapter[pubwin].")) << service.describe();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return tree.connectionMarkerUp(); }));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return GetStatus(tree.httpPort()) == 200; }))
      << service.describe();
  const auto entries = tree.logEntries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& entry) { return entry.rfind("[Error]", 0) == 0; }),
            0)
      << service.describe();
}

// A library without all four functions is refused as a whole; the one that
// replaces it counts at the next adapter start.
TEST(SdkLibraryE2eTest, AnIncompleteLibraryIsRefusedAndTheWholeOneTakenLater) {
  ServiceTree tree(testing_support::ProgramFileName("kqchadapter64"), ServiceTree::SdkLibrary::Missing);
  const std::filesystem::path library = tree.programDir() / testing_support::SdkLibraryName();
  std::filesystem::copy_file(testing_support::PartialSdkLibraryFile(), library);
  tree.writeConfig("");
  WriteChargeConf(tree, 1);
  ServiceProcess service(tree);
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  const std::string refused = MissingLine(library, "it has no function ExtOperation");
  ASSERT_TRUE(service.waitForLogEntry(refused)) << service.describe();
  EXPECT_TRUE(service.waitForLogEntry(kStartExtend));

  // Unloaded again, so the file can be replaced while the service runs.
  std::filesystem::remove(library);
  std::filesystem::copy_file(testing_support::SdkLibraryFile(), library);
  EXPECT_EQ(GetChange(tree.httpPort()), 200);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return CountOf(tree, kStartExtend) == 2; }))
      << service.describe();
  EXPECT_EQ(CountOf(tree, refused), 1u);
  EXPECT_TRUE(service.running());
}

// A library that another local user could have put in place (or could
// change) would run as the service: it stays unloaded, with the reason.
TEST(SdkLibraryE2eTest, ALibraryOfAnotherUserIsNotLoaded) {
  SKIP_FOR_WINDOWS_PROGRAM("Windows has no owner check on the library's folder");
  ServiceTree tree("kqchadapter64", ServiceTree::SdkLibrary::Missing);
  const std::filesystem::path library = tree.programDir() / testing_support::SdkLibraryName();
  std::filesystem::copy_file(testing_support::SdkLibraryFile(), library);
  if (!testing_support::GiveToAnotherUser(library)) {
    GTEST_SKIP() << "needs root to give the library another owner";
  }
  tree.writeConfig("");
  WriteChargeConf(tree, 1);
  ServiceProcess service(tree);
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  const std::string refused = "[Error] charge adapter[extend] cannot load the SDK library " +
                              library.string() + ": " + library.string() + " belongs to user " +
                              std::to_string(testing_support::kAnotherUserId) +
                              ", neither root nor the service's user; the platform stays down.";
  EXPECT_TRUE(service.waitForLogEntry(refused)) << service.describe();
  EXPECT_TRUE(service.waitForLogEntry(kStartExtend));
  EXPECT_FALSE(std::filesystem::exists(tree.runtimeDir() / "ChargeConn"));
  EXPECT_TRUE(service.running());
}

}  // namespace
