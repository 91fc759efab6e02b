// The Windows Installer package under Wine's msiexec, as a technician uses
// it: a silent install, one top-up through the installed service, settings
// edited, a newer package over it, an older one refused, the removal. The
// packages come from scripts/e2e-windows: KQ_TEST_MSI, and KQ_TEST_MSI_NEWER
// (the same programs packaged with a higher version).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/command_site.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/service_program.h"
#include "tests/support/wait.h"

namespace {

using namespace e2e_test;
using testing_support::CommandSite;
using testing_support::kOneMemberSeed;
using testing_support::SiteTopUp;
using testing_support::ProgramPath;
using testing_support::RunInWinePrefix;
using testing_support::TestedProgram;
using testing_support::WaitUntil;
using testing_support::WindowsRun;

constexpr char kService[] = "kqchadapter64";
constexpr char kRunKey[] = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Run)";
constexpr int kRunning = 4;
constexpr int kStopped = 1;

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The Wine prefix the Windows programs run in.
std::filesystem::path WinePrefix() {
  for (const auto& entry : TestedProgram().environment) {
    if (entry.rfind("WINEPREFIX=", 0) == 0) return entry.substr(11);
  }
  return {};
}

// C:\Program Files\kqchadapter64\ as this machine sees it.
std::filesystem::path InstallRoot() {
  return WinePrefix() / "drive_c" / "Program Files" / "kqchadapter64";
}

WindowsRun Msiexec(const std::string& action, const std::filesystem::path& package,
                   const std::vector<std::string>& properties = {}) {
  std::vector<std::string> command = {"msiexec", action, ProgramPath(package), "/qn"};
  command.insert(command.end(), properties.begin(), properties.end());
  return RunInWinePrefix(command);
}

std::optional<int> ServiceState() {
  const WindowsRun query = RunInWinePrefix({"sc", "query", kService});
  static const std::regex state(R"(STATE\s*:\s*([0-9]+))");
  std::smatch match;
  if (!std::regex_search(query.output, match, state)) return std::nullopt;
  return std::stoi(match[1]);
}

bool WaitForServiceState(int wanted) {
  return WaitUntil([wanted] { return ServiceState() == wanted; }, 30s);
}

// Wine's msiexec asks the service to stop before an upgrade or a removal
// but, unlike Windows', does not wait for it: it deletes the running
// service and fails to replace its program. The test stops it first, as
// Windows' installer would.
bool StopService() {
  RunInWinePrefix({"sc", "stop", kService});
  return WaitForServiceState(kStopped);
}

bool RunEntryPresent() {
  return RunInWinePrefix({"reg", "query", kRunKey, "/v", "kqvoice64"}).status == 0;
}

// Removes what a failed test left installed, so that the prefix's next test
// finds no service holding the machine-wide markers.
class InstalledPackage final {
 public:
  explicit InstalledPackage(std::filesystem::path package) : mPackage(std::move(package)) {}
  ~InstalledPackage() {
    if (mRemoved) return;
    StopService();
    Msiexec("/x", mPackage);
  }
  InstalledPackage(const InstalledPackage&) = delete;
  InstalledPackage& operator=(const InstalledPackage&) = delete;

  void now(const std::filesystem::path& package) { mPackage = package; }
  void removed() { mRemoved = true; }

 private:
  std::filesystem::path mPackage;
  bool mRemoved = false;
};

std::string Describe() {
  std::string text = "sc query:\n" + RunInWinePrefix({"sc", "query", kService}).output + "log:\n";
  for (const auto& entry : testing_support::ReadLogEntries(InstallRoot() / "bin" / "x64" / "log")) {
    text += "  " + entry + "\n";
  }
  return text;
}

// Waits for the relay to receive the reply to order sn that holds part.
bool AwaitReply(CommandSite& site, const std::string& part, const std::string& sn,
                std::chrono::seconds within) {
  return site.relay().waitForMessage(
      [&](const std::string& message) {
        return message.find(part) != std::string::npos &&
               message.find("\"sn\":\"" + sn + "\"") != std::string::npos;
      },
      within).has_value();
}

TEST(WindowsInstaller, InstallsUpgradesRefusesAnOlderOneAndRemovesKeepingTheSettings) {
  if (!TestsWindowsProgram()) GTEST_SKIP() << "the Windows program's package only";
  const std::filesystem::path package = Variable("KQ_TEST_MSI");
  const std::filesystem::path newer = Variable("KQ_TEST_MSI_NEWER");
  if (package.empty() || newer.empty()) {
    GTEST_SKIP() << "KQ_TEST_MSI and KQ_TEST_MSI_NEWER name no packages (scripts/e2e-windows sets them)";
  }
  const std::filesystem::path built = TestedProgram().file.parent_path();
  const std::filesystem::path root = InstallRoot();
  const std::filesystem::path programs = root / "bin" / "x64";
  // The billing platform's DLL, put beside the programs by the technician:
  // our stand-in, which the package never holds.
  std::filesystem::create_directories(programs);
  std::filesystem::copy_file(built / "ExtendSDK.dll", programs / "ExtendSDK.dll",
                             std::filesystem::copy_options::overwrite_existing);

  InstalledPackage installed(package);
  const WindowsRun install = Msiexec("/i", package);
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(ReadFile(programs / "kqchadapter64.exe"), ReadFile(built / "kqchadapter64.exe"));
  EXPECT_EQ(ReadFile(programs / "kqvoice64.exe"), ReadFile(built / "kqvoice64.exe"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "README.txt"));
  const std::string exampleConfig = ReadFile(root / "config" / "config.toml");
  EXPECT_NE(exampleConfig.find("[chadapter]"), std::string::npos) << exampleConfig;
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "config" / "charge.conf"));
  ASSERT_TRUE(WaitForServiceState(kRunning)) << Describe();
  EXPECT_TRUE(RunEntryPresent());

  // The technician's settings, then a restart of the service.
  CommandSite site;
  std::string why;
  ASSERT_TRUE(site.prepare(kOneMemberSeed, &why)) << why;
  site.writeConfigurationInto(root);
  const std::string edited = ReadFile(root / "config" / "config.toml");
  ASSERT_TRUE(StopService()) << Describe();
  ASSERT_EQ(RunInWinePrefix({"sc", "start", kService}).status, 0) << Describe();
  ASSERT_TRUE(site.awaitStartedElsewhere(&why, programs / "log")) << why;
  ASSERT_TRUE(site.relay().sendCommand(SiteTopUp("SN-MSI-1", 200)));
  EXPECT_TRUE(AwaitReply(site, "\"cmd\":\"cwfzc_res\",\"code\":0,", "SN-MSI-1", 20s)) << Describe();

  // A newer package replaces the programs (a changed one too) and keeps
  // the settings and the journal.
  WriteTextFile(programs / "kqvoice64.exe", "changed by hand");
  ASSERT_TRUE(StopService()) << Describe();
  const WindowsRun upgrade = Msiexec("/i", newer);
  ASSERT_EQ(upgrade.status, 0) << upgrade.output << Describe();
  installed.now(newer);
  EXPECT_EQ(ReadFile(programs / "kqvoice64.exe"), ReadFile(built / "kqvoice64.exe"));
  EXPECT_EQ(ReadFile(programs / "kqchadapter64.exe"), ReadFile(built / "kqchadapter64.exe"));
  EXPECT_EQ(ReadFile(root / "config" / "config.toml"), edited);
  ASSERT_TRUE(WaitForServiceState(kRunning)) << Describe();
  const std::filesystem::path journal = programs / "config" / "kqchadapter.db";
  // The new service reads the same journal: the order is known.
  ASSERT_TRUE(site.relay().waitForConnectionCount(2, 30s)) << Describe();
  ASSERT_TRUE(WaitUntil([&] { return site.sdkUp(); }, 30s)) << Describe();
  ASSERT_TRUE(site.relay().sendCommand(SiteTopUp("SN-MSI-1", 200)));
  EXPECT_TRUE(AwaitReply(site, "\"code\":1005,", "SN-MSI-1", 30s)) << Describe();

  // The older package over the newer one is refused.
  EXPECT_NE(Msiexec("/i", package).status, 0);
  EXPECT_EQ(ServiceState(), kRunning) << Describe();

  // Removal: the programs and the service go, the settings, the journal,
  // the logs and the vendor's DLL stay.
  ASSERT_TRUE(StopService()) << Describe();
  const WindowsRun removal = Msiexec("/x", newer);
  ASSERT_EQ(removal.status, 0) << removal.output;
  installed.removed();
  EXPECT_FALSE(std::filesystem::exists(programs / "kqchadapter64.exe"));
  EXPECT_FALSE(std::filesystem::exists(programs / "kqvoice64.exe"));
  EXPECT_FALSE(std::filesystem::exists(root / "README.txt"));
  EXPECT_EQ(ServiceState(), std::nullopt);
  EXPECT_FALSE(RunEntryPresent());
  EXPECT_EQ(ReadFile(root / "config" / "config.toml"), edited);
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "config" / "charge.conf"));
  EXPECT_TRUE(std::filesystem::is_regular_file(journal));
  const auto rows = testing_support::ReadJournal(journal);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, 2);
  EXPECT_FALSE(testing_support::ReadLogEntries(programs / "log").empty());
  EXPECT_TRUE(std::filesystem::exists(programs / "ExtendSDK.dll"));
}

TEST(WindowsInstaller, LeavesOutTheServiceAndTheRunEntryWhenAskedTo) {
  if (!TestsWindowsProgram()) GTEST_SKIP() << "the Windows program's package only";
  const std::filesystem::path package = Variable("KQ_TEST_MSI");
  if (package.empty()) GTEST_SKIP() << "KQ_TEST_MSI names no package (scripts/e2e-windows sets it)";
  const std::filesystem::path programs = InstallRoot() / "bin" / "x64";
  InstalledPackage installed(package);
  const WindowsRun install = Msiexec("/i", package, {"SERVICE=0", "VOICE_AUTOSTART=0"});
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(ReadFile(programs / "kqchadapter64.exe"),
            ReadFile(TestedProgram().file.parent_path() / "kqchadapter64.exe"));
  EXPECT_TRUE(std::filesystem::is_regular_file(programs / "kqvoice64.exe"));
  EXPECT_EQ(ServiceState(), std::nullopt) << Describe();
  EXPECT_FALSE(RunEntryPresent());
  const WindowsRun removal = Msiexec("/x", package);
  ASSERT_EQ(removal.status, 0) << removal.output;
  installed.removed();
  EXPECT_FALSE(std::filesystem::exists(programs / "kqchadapter64.exe"));
}

}  // namespace
