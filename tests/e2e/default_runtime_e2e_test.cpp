// The service without a readable configuration. It then cannot learn its
// settings either: it keeps its instance marker in /dev/shm and listens on
// the default control port, both shared with every other run on this
// machine. CTest serialises these tests with a resource lock, and they skip
// while a service outside the tests holds the marker. The Windows program
// keeps its marker in the machine-wide namespace whatever its settings.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>

#include "tests/e2e/e2e_preamble.h"
#include "tests/support/marker_probe.h"
#include "tests/support/service_process.h"

namespace {

using namespace e2e_test;

const std::filesystem::path kDefaultMarker = "/dev/shm/KQ{8C0A3D47-CD33-4316-8A22-A9071F171EDD}";

// Leaves /dev/shm as it was found: a marker file that the test created goes
// again.
bool DefaultMarkerHeld() {
  return TestsWindowsProgram() ? testing_support::WindowsInstanceMarker().has_value()
                               : testing_support::MarkerHeld(kDefaultMarker);
}

class DefaultMarkerScope {
 public:
  DefaultMarkerScope() : mExisted(std::filesystem::exists(kDefaultMarker)) {}
  ~DefaultMarkerScope() {
    std::error_code error;
    if (!mExisted && !testing_support::MarkerHeld(kDefaultMarker)) {
      std::filesystem::remove(kDefaultMarker, error);
    }
  }
  DefaultMarkerScope(const DefaultMarkerScope&) = delete;
  DefaultMarkerScope& operator=(const DefaultMarkerScope&) = delete;

 private:
  bool mExisted;
};

struct UnreadableCase {
  const char* name;
  const char* toml;  // none: no file at all
};

void PrintTo(const UnreadableCase& value, std::ostream* out) { *out << value.name; }

class UnreadableConfig : public testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableConfig, LogsTheDefaultsAndTheServiceRuns) {
  if (DefaultMarkerHeld()) {
    GTEST_SKIP() << "a service outside the tests holds the default marker";
  }
  DefaultMarkerScope scope;
  ServiceTree tree;
  if (GetParam().toml != nullptr) tree.writeRawConfig(GetParam().toml);

  ServiceProcess service(tree);
  const auto line = service.waitForLogEntry(
      [](const std::string& entry) { return entry.find("load config file[") != std::string::npos; });
  ASSERT_TRUE(line) << service.describe();
  EXPECT_EQ(*line, "[Error] failed to load config file[0.0.0.0:16510].");
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  EXPECT_EQ(TestsWindowsProgram() ? tree.instanceMarkerValue() : testing_support::MarkerPid(kDefaultMarker),
            service.markerValue());

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(), ProcessEnd::Exited(0)) << service.describe();
}

const UnreadableCase kUnreadableCases[] = {
    {"NoFile", nullptr},
    // Nothing of a file that does not parse is used, not even the keys
    // before the fault.
    {"SyntaxError", "[config]\nip = \"192.0.2.10\"\n[kqserver]\ntransport = = 16600\n"},
};

INSTANTIATE_TEST_SUITE_P(Service, UnreadableConfig, testing::ValuesIn(kUnreadableCases),
                         [](const testing::TestParamInfo<UnreadableCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
