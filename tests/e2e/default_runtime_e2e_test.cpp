// The service without a readable configuration. It then cannot learn its
// settings either: it keeps its markers in run/ beside the program and
// listens on the default control port, shared with every other run on this
// machine. CTest serialises these tests with a resource lock; while a
// program outside the run holds that port they skip. The Windows
// program keeps its marker in the machine-wide namespace whatever its
// settings, so there the tests skip while a service outside them holds it.
// Also how the service takes a runtime folder that other users could change.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/loopback_address.h"
#include "tests/support/marker_probe.h"
#include "tests/support/service_process.h"

namespace {

using namespace e2e_test;

constexpr char kInstanceName[] = "KQ{8C0A3D47-CD33-4316-8A22-A9071F171EDD}";

std::filesystem::path DefaultRuntimeFolder(const ServiceTree& tree) {
  return tree.programDir() / "run";
}

bool WindowsMarkerHeldElsewhere() {
  return TestsWindowsProgram() && testing_support::WindowsInstanceMarker().has_value();
}

struct UnreadableCase {
  const char* name;
  const char* toml;    // none: no file at all
  const char* reason;  // a part of the reason the log and /status give
};

void PrintTo(const UnreadableCase& value, std::ostream* out) { *out << value.name; }

class UnreadableConfig : public testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableConfig, LogsTheDefaultsAndTheServiceRuns) {
  if (WindowsMarkerHeldElsewhere()) {
    GTEST_SKIP() << "a service outside the tests holds the machine-wide marker";
  }
  // The service listens on all addresses.
  if (!testing_support::CanBindTcp("0.0.0.0", testing_support::kDefaultHttpPort, true)) {
    GTEST_SKIP() << "a program outside the tests holds the default control port";
  }
  ServiceTree tree;
  if (GetParam().toml != nullptr) tree.writeRawConfig(GetParam().toml);

  ServiceProcess service(tree);
  const auto line = service.waitForLogEntry(
      [](const std::string& entry) { return entry.find("load config file[") != std::string::npos; });
  ASSERT_TRUE(line) << service.describe();
  EXPECT_EQ(*line, "[Error] failed to load config file[0.0.0.0:16510].");
  const auto why = service.waitForLogEntry([](const std::string& entry) {
    return entry.rfind("[Error] config.toml cannot be read: ", 0) == 0;
  });
  ASSERT_TRUE(why) << service.describe();
  EXPECT_NE(why->find(GetParam().reason), std::string::npos) << *why;
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  // The defaults' port; a file that was not read keeps "/status" at 503.
  httplib::Client client("127.0.0.1", testing_support::kDefaultHttpPort);
  client.set_read_timeout(20, 0);
  const auto status = client.Get("/status");
  const auto marker = DefaultRuntimeFolder(tree) / kInstanceName;
  EXPECT_EQ(TestsWindowsProgram() ? tree.instanceMarkerValue() : testing_support::MarkerPid(marker),
            service.markerValue());
  if (!TestsWindowsProgram()) {
    // Others open the connection marker in it to test it.
    EXPECT_EQ(std::filesystem::status(DefaultRuntimeFolder(tree)).permissions(),
              std::filesystem::perms(0755));
  }
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(), ProcessEnd::Exited(0)) << service.describe();

  // Whoever answered: once the service has ended, its log tells whether it
  // held the port or another program took it after the check above.
  const std::string notListening = "[Warning] local http server cannot listen on port " +
                                   std::to_string(testing_support::kDefaultHttpPort) + ".";
  const std::vector<std::string> entries = tree.logEntries();
  if (std::find(entries.begin(), entries.end(), notListening) != entries.end()) {
    GTEST_SKIP() << "a program outside the tests took the default control port meanwhile";
  }
  ASSERT_TRUE(status) << service.describe();
  EXPECT_EQ(status->status, 503);
  Json::Value root;
  ASSERT_TRUE(ParseJson(status->body, &root)) << status->body;
  EXPECT_FALSE(root["config"]["loaded"].asBool()) << status->body;
  EXPECT_NE(root["config"]["error"].asString().find(GetParam().reason), std::string::npos)
      << status->body;
}

const UnreadableCase kUnreadableCases[] = {
    {"NoFile", nullptr, "could not be opened for parsing"},
    // Nothing of a file that does not parse is used, not even the keys
    // before the fault.
    {"SyntaxError", "[config]\nip = \"192.0.2.10\"\n[kqserver]\ntransport = = 16600\n",
     "at line 4"},
};

INSTANTIATE_TEST_SUITE_P(Service, UnreadableConfig, testing::ValuesIn(kUnreadableCases),
                         [](const testing::TestParamInfo<UnreadableCase>& info) {
                           return std::string(info.param.name);
                         });

// What may stand at run/ beside the program: a folder that another user
// could change must not hold the markers.
struct UnsafeFolder {
  const char* name;
  void (*make)(const std::filesystem::path& folder, const std::filesystem::path& elsewhere);
  const char* reason;
};

void PrintTo(const UnsafeFolder& value, std::ostream* out) { *out << value.name; }

const UnsafeFolder kUnsafeFolders[] = {
    {"Symlink",
     [](const std::filesystem::path& folder, const std::filesystem::path& elsewhere) {
       std::filesystem::create_directory(elsewhere);
       std::filesystem::create_directory_symlink(elsewhere, folder);
     },
     "is a symlink"},
    {"GroupWritable",
     [](const std::filesystem::path& folder, const std::filesystem::path&) {
       std::filesystem::create_directory(folder);
       std::filesystem::permissions(folder, std::filesystem::perms(0775));
     },
     "may be written by its group"},
    {"StickyOpenToAll",
     [](const std::filesystem::path& folder, const std::filesystem::path&) {
       std::filesystem::create_directory(folder);
       std::filesystem::permissions(folder, std::filesystem::perms(01777));
     },
     "may be written by any user"},
};

class UnsafeDefaultFolder : public testing::TestWithParam<UnsafeFolder> {};

TEST_P(UnsafeDefaultFolder, FailsTheStartWithOneErrorLine) {
  SKIP_FOR_WINDOWS_PROGRAM("its markers are named kernel objects, no folder holds them");
  ServiceTree tree;
  const auto folder = DefaultRuntimeFolder(tree);
  GetParam().make(folder, tree.root() / "elsewhere");

  ServiceProcess service(tree);
  const auto end = service.waitForExit();
  ASSERT_TRUE(end) << "still running\n" << service.describe();
  EXPECT_EQ(*end, ProcessEnd::Exited(255)) << service.describe();
  const auto entries = tree.logEntries();
  const std::string refused = "[Error] kqchadapter runtime folder " + folder.string() + " " +
                              GetParam().reason + ", refused.";
  EXPECT_EQ(std::count(entries.begin(), entries.end(), refused), 1) << service.describe();
  EXPECT_FALSE(std::filesystem::exists(folder / kInstanceName)) << service.describe();
  EXPECT_FALSE(std::filesystem::exists(tree.journalDir())) << "the manager was started";
}

INSTANTIATE_TEST_SUITE_P(Service, UnsafeDefaultFolder, testing::ValuesIn(kUnsafeFolders),
                         [](const testing::TestParamInfo<UnsafeFolder>& info) {
                           return std::string(info.param.name);
                         });

// A configured folder is the operator's choice: used, with the risk named
// once.
TEST(ConfiguredRuntimeFolder, OpenToAllIsUsedWithOneWarning) {
  SKIP_FOR_WINDOWS_PROGRAM("its markers are named kernel objects, no folder holds them");
  ServiceTree tree;
  std::filesystem::permissions(tree.runtimeDir(), std::filesystem::perms(01777));
  tree.writeConfig("");

  ServiceProcess service(tree);
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  EXPECT_EQ(testing_support::MarkerPid(tree.runtimeDir() / kInstanceName), service.markerValue());
  const std::string warning = "[Warning] kqchadapter runtime folder " +
                              tree.runtimeDir().string() +
                              " may be written by any user: other users may hold or fake its "
                              "markers.";
  const auto entries = tree.logEntries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), warning), 1) << service.describe();
  EXPECT_FALSE(std::filesystem::exists(DefaultRuntimeFolder(tree)));
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(), ProcessEnd::Exited(0)) << service.describe();
}

}  // namespace
