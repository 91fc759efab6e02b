// The Windows program as a service of Wine's service manager, registered
// and driven with sc as a technician would: a top-up end to end, a stop that
// is the console's clean stop, and a crash that still leaves its dump. And
// --service outside a service manager, on both systems.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "tests/e2e/command_site.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/service_program.h"
#include "tests/support/wait.h"

namespace {

using namespace e2e_test;
using testing_support::CommandSite;
using testing_support::kOneMemberSeed;
using testing_support::SiteTopUp;
using testing_support::JournalRow;
using testing_support::ProgramPath;
using testing_support::RunInWinePrefix;
using testing_support::WaitUntil;

constexpr char kSeparatorEntry[] = "[Info] ======================================";

// Service states as sc prints them.
constexpr int kStopped = 1;
constexpr int kRunning = 4;

// The service registered with sc for the life of the object: stopped and
// deleted at its end whatever the test did, so that the prefix's next test
// finds no service holding the machine-wide markers. Each test registers a
// name of its own: Wine's service manager keeps a service whose process
// died as running, and so never deletes it.
class RegisteredService final {
 public:
  RegisteredService(std::string name, const std::filesystem::path& program)
      : mName(std::move(name)) {
    sc({"stop", mName});
    sc({"delete", mName});
    mCreated = sc({"create", mName, "binPath=", ProgramPath(program) + " --service"});
  }
  ~RegisteredService() {
    if (state() != kStopped) sc({"stop", mName});
    WaitUntil([this] { return state() == kStopped; }, 10s);
    sc({"delete", mName});
  }
  RegisteredService(const RegisteredService&) = delete;
  RegisteredService& operator=(const RegisteredService&) = delete;

  const testing_support::WindowsRun& created() const { return mCreated; }
  testing_support::WindowsRun start() { return sc({"start", mName}); }
  testing_support::WindowsRun stop() { return sc({"stop", mName}); }
  testing_support::WindowsRun query() { return sc({"query", mName}); }

  // The state sc query prints; nothing when it prints none.
  std::optional<int> state() { return Field(query().output, "STATE"); }
  std::optional<int> exitCode() { return Field(query().output, "WIN32_EXIT_CODE"); }

  static std::optional<int> Field(const std::string& text, const std::string& name) {
    const std::regex pattern(name + R"(\s*:\s*([0-9]+))");
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) return std::nullopt;
    return std::stoi(match[1]);
  }

 private:
  static testing_support::WindowsRun sc(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"sc"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunInWinePrefix(command);
  }

  std::string mName;
  testing_support::WindowsRun mCreated;
};

std::string Describe(RegisteredService& service, const ServiceTree& tree) {
  std::string text = "sc query:\n" + service.query().output + "log:\n";
  for (const auto& entry : tree.logEntries()) text += "  " + entry + "\n";
  return text;
}

bool IsSuccessReply(const std::string& message, const std::string& sn) {
  return message.find("\"cmd\":\"cwfzc_res\",\"code\":0,") != std::string::npos &&
         message.find("\"sn\":\"" + sn + "\"") != std::string::npos;
}

TEST(ServiceManager, RunsATopUpAndAStopIsTheCleanStop) {
  if (!TestsWindowsProgram()) GTEST_SKIP() << "Windows' service manager only";
  CommandSite site;
  std::string why;
  ASSERT_TRUE(site.prepare(kOneMemberSeed, &why)) << why;
  RegisteredService service("kqchadapter64", site.tree().programFile());
  ASSERT_EQ(service.created().status, 0) << service.created().output;
  const auto started = service.start();
  ASSERT_EQ(started.status, 0) << started.output;
  ASSERT_TRUE(site.awaitStartedElsewhere(&why)) << why;
  ASSERT_TRUE(WaitUntil([&] { return service.state() == kRunning; }, 10s))
      << Describe(service, site.tree());
  EXPECT_TRUE(site.tree().instanceMarkerHeld());
  // No console window: the section holds 0.
  EXPECT_EQ(site.tree().instanceMarkerValue(), 0);
  httplib::Client control("127.0.0.1", site.tree().httpPort());
  const auto status = control.Get("/status");
  ASSERT_TRUE(status) << Describe(service, site.tree());
  EXPECT_EQ(status->status, 200) << status->body;

  ASSERT_TRUE(site.relay().sendCommand(SiteTopUp("SN-SVC-1", 300)));
  EXPECT_TRUE(site.relay().waitForMessage(
      [](const std::string& message) { return IsSuccessReply(message, "SN-SVC-1"); }, 20s))
      << Describe(service, site.tree());

  const auto stopped = service.stop();
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  ASSERT_TRUE(WaitUntil([&] { return service.state() == kStopped; }, 30s))
      << Describe(service, site.tree());
  EXPECT_EQ(service.exitCode(), 0) << Describe(service, site.tree());
  const auto entries = site.tree().logEntries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], kStop) << Describe(service, site.tree());
  EXPECT_EQ(entries.back(), kSeparatorEntry);
  EXPECT_FALSE(site.tree().instanceMarkerHeld());
  EXPECT_FALSE(site.tree().connectionMarkerUp());
  // Closed at the stop: the journal holds the settled order, no WAL beside it.
  const auto rows = testing_support::ReadJournal(site.journalFile());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sn, "SN-SVC-1");
  EXPECT_EQ(rows[0].state, 2);
  EXPECT_FALSE(std::filesystem::exists(site.journalFile().string() + "-wal"));
}

TEST(ServiceManager, ACrashStillLeavesItsDump) {
  if (!TestsWindowsProgram()) GTEST_SKIP() << "Windows' service manager only";
  ServiceTree tree;
  tree.writeConfig("");
  RegisteredService service("kqchadapter64-crash", tree.programFile());
  ASSERT_EQ(service.created().status, 0) << service.created().output;
  ASSERT_EQ(service.start().status, 0);
  ASSERT_TRUE(WaitUntil([&] { return service.state() == kRunning; }, 20s))
      << Describe(service, tree);
  const std::int64_t pid = testing_support::WindowsProcessId(tree.programFile());
  ASSERT_NE(pid, 0);
  testing_support::CrashWindowsProcess(pid);
  // Windows' manager then reports the service stopped (error 1067); Wine's
  // goes on reporting it running: the process's end is what counts here.
  ASSERT_TRUE(WaitUntil([&] { return testing_support::WindowsProcessId(tree.programFile()) == 0; },
                        testing_support::kCrashWait))
      << Describe(service, tree);
  std::vector<std::filesystem::path> dumps;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(tree.dumpDir(), error)) {
    dumps.push_back(item.path());
  }
  ASSERT_EQ(dumps.size(), 1u) << Describe(service, tree);
  EXPECT_EQ(ReadFile(dumps[0]).substr(0, 4), "MDMP");
  EXPECT_FALSE(Contains(tree.logEntries(), kStop));
  EXPECT_FALSE(tree.instanceMarkerHeld());
}

TEST(ServiceOption, OutsideAServiceManagerIsRefused) {
  ServiceTree tree;
  tree.writeConfig("");
  ServiceProcess::Options options;
  options.arguments = {"--service"};
  ServiceProcess process(tree, options);
  const auto end = process.waitForExit(20s);
  ASSERT_TRUE(end) << process.describe();
  EXPECT_EQ(*end, ProcessEnd::Exited(255)) << process.describe();
  const std::string console = ReadFile(tree.root() / "console.txt");
  const std::string reason = TestsWindowsProgram() ? "not started by the service manager"
                                                   : "there is no service manager";
  EXPECT_NE(console.find("kqchadapter64 --service: " + reason), std::string::npos) << console;
  // Nothing started: no log.
  EXPECT_TRUE(tree.logEntries().empty()) << process.describe();
}

}  // namespace
