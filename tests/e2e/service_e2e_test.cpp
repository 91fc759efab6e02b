// The real service program in a temporary installation tree: start-up lines,
// configuration, the single-instance marker, the ways it stops and crash
// reports. Every tree keeps its markers in its own folder, so these tests
// may run in parallel.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_preamble.h"
#include "tests/support/marker_probe.h"
#include "tests/support/service_process.h"

namespace {

using namespace e2e_test;

constexpr char kSeparator[] = "[Info] ======================================";
// Written while the manager starts the journal in a fresh tree: from here on
// the service is past its instance check.
constexpr char kJournalCreated[] =
    "[Info] database config directory is not exist, now try create it.";

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

std::string IdentityLine(const std::string& md5, const std::string& version) {
  return "[Info] kqchadapter64.exe MD5: [" + md5 + "], version: [" + version + "].";
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Every way out ends the log with these two lines, each written once.
void ExpectStopLinesLast(const std::vector<std::string>& entries) {
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], kStop);
  EXPECT_EQ(entries.back(), kSeparator);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), kStop), 1);
}

void ExpectSameSettings(const termios& actual, const termios& expected) {
  EXPECT_EQ(actual.c_lflag, expected.c_lflag);
  EXPECT_EQ(actual.c_iflag, expected.c_iflag);
  EXPECT_EQ(actual.c_oflag, expected.c_oflag);
  EXPECT_EQ(actual.c_cc[VMIN], expected.c_cc[VMIN]);
  EXPECT_EQ(actual.c_cc[VTIME], expected.c_cc[VTIME]);
}

struct StopCase {
  const char* name;
  int signal;
  bool duringStart;  // sent as soon as the first lines are written
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StopCase& value, std::ostream* out) { *out << value.name; }

class StopSignal : public testing::TestWithParam<StopCase> {};

// A stop signal ends the service cleanly, also one that arrives while it
// is still starting: the start is completed and then undone.
TEST_P(StopSignal, EndsCleanlyBetweenTheStartAndStopLines) {
  ServiceTree tree;
  tree.writeConfig("[config]\nip = \"192.0.2.10\"\n[kqserver]\ntransport = 16600\n");
  ServiceProcess service(tree);
  if (GetParam().duringStart) {
    ASSERT_TRUE(service.waitForLogEntry(kStart)) << service.describe();
  } else {
    ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  }

  service.signal(GetParam().signal);
  const auto end = service.waitForExit();
  ASSERT_TRUE(end) << "still running\n" << service.describe();
  EXPECT_EQ(*end, ProcessEnd::Exited(0)) << service.describe();

  const auto entries = tree.logEntries();
  ASSERT_GE(entries.size(), 7u) << service.describe();
  EXPECT_EQ(entries[0], kSeparator);
  EXPECT_EQ(entries[1], kStart);
  EXPECT_EQ(entries[2], IdentityLine(Md5Hex(ReadFile(tree.programFile())), KQ_EXPECTED_VERSION));
  EXPECT_EQ(entries[3], "[Info] load config file[192.0.2.10:16600] okay.");
  EXPECT_TRUE(Contains(entries, kJournalCreated)) << service.describe();
  ExpectStopLinesLast(entries);
  EXPECT_FALSE(Contains(entries, "[Info] now kqchadapter is running."));
}

const StopCase kStopCases[] = {
    {"TermWhileRunning", SIGTERM, false},
    {"IntWhileRunning", SIGINT, false},
    {"TermDuringStart", SIGTERM, true},
};

INSTANTIATE_TEST_SUITE_P(Service, StopSignal, testing::ValuesIn(kStopCases),
                         [](const testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

struct ConfigCase {
  const char* name;
  const char* toml;
  const char* line;
};

void PrintTo(const ConfigCase& value, std::ostream* out) { *out << value.name; }

class ConfigLine : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigLine, ShowsTheRelayAddressAndPortInUse) {
  ServiceTree tree;
  tree.writeConfig(GetParam().toml);
  ServiceProcess service(tree);
  const auto line = service.waitForLogEntry(
      [](const std::string& entry) { return entry.find("load config file[") != std::string::npos; });
  ASSERT_TRUE(line) << service.describe();
  EXPECT_EQ(*line, GetParam().line);
  // Whatever the relay settings, the service goes on to start.
  EXPECT_TRUE(service.waitForLogEntry(kJournalCreated)) << service.describe();
}

const ConfigCase kConfigCases[] = {
    {"AddressAndPort", "[config]\nip = \"192.0.2.10\"\n[kqserver]\ntransport = 16600\n",
     "[Info] load config file[192.0.2.10:16600] okay."},
    {"HostNameIsNoAddress", "[config]\nip = \"relay.example.com\"\n",
     "[Info] load config file[0.0.0.0:16510] okay."},
    {"OutOfRangeOctetIsNoAddress", "[config]\nip = \"256.1.2.3\"\n[kqserver]\ntransport = 16600\n",
     "[Info] load config file[0.0.0.0:16600] okay."},
    {"NoTables", "[other]\nip = \"192.0.2.10\"\ntransport = 16600\n",
     "[Info] load config file[0.0.0.0:16510] okay."},
    {"WrongTypesAreMissingKeys", "[config]\nip = 3221225994\n[kqserver]\ntransport = \"16600\"\n",
     "[Info] load config file[0.0.0.0:16510] okay."},
    {"LargestSignedPortNeedsNoRangeCheck",
     "[config]\nip = \"192.0.2.10\"\n[kqserver]\ntransport = 2147483647\n",
     "[Info] load config file[192.0.2.10:2147483647] okay."},
    {"PortBeyond32Bits", "[config]\nip = \"192.0.2.10\"\n[kqserver]\ntransport = 4294967296\n",
     "[Error] failed to load config file[192.0.2.10:16510]."},
    {"PortJustAboveSignedRange",
     "[config]\nip = \"192.0.2.10\"\n[kqserver]\ntransport = 2147483648\n",
     "[Error] failed to load config file[192.0.2.10:16510]."},
    {"PortJustBelowSignedRange", "[kqserver]\ntransport = -2147483649\n",
     "[Error] failed to load config file[0.0.0.0:16510]."},
};

INSTANTIATE_TEST_SUITE_P(Service, ConfigLine, testing::ValuesIn(kConfigCases),
                         [](const testing::TestParamInfo<ConfigCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(InstanceMarker, SecondInstanceEndsWithMinusOneAndLeavesTheFirstRunning) {
  ServiceTree first;
  first.writeConfig("");
  ServiceProcess running(first);
  ASSERT_TRUE(running.waitUntilServing()) << running.describe();
  EXPECT_TRUE(first.instanceMarkerHeld());
  EXPECT_EQ(first.instanceMarkerValue(), running.markerValue());

  // Another installation on the same machine: the marker is machine-wide.
  ServiceTree second;
  second.writeConfig("", first.runtimeDir());
  ServiceProcess duplicate(second);
  const auto end = duplicate.waitForExit();
  ASSERT_TRUE(end) << "still running\n" << duplicate.describe();
  EXPECT_EQ(*end, ProcessEnd::Exited(255)) << duplicate.describe();
  const auto entries = second.logEntries();
  EXPECT_TRUE(Contains(entries, kDuplicate)) << duplicate.describe();
  ExpectStopLinesLast(entries);
  EXPECT_FALSE(std::filesystem::exists(second.journalDir())) << "the manager was started";

  EXPECT_TRUE(running.running());
  EXPECT_EQ(first.instanceMarkerValue(), running.markerValue());
  running.signal(SIGTERM);
  EXPECT_EQ(running.waitForExit(), ProcessEnd::Exited(0)) << running.describe();
  EXPECT_FALSE(Contains(first.logEntries(), kDuplicate));
}

class EndedHolder : public testing::TestWithParam<int> {};

TEST_P(EndedHolder, DoesNotBlockTheNextStart) {
  ServiceTree tree;
  tree.writeConfig("");
  {
    ServiceProcess holder(tree);
    ASSERT_TRUE(holder.waitUntilServing()) << holder.describe();
    holder.signal(GetParam());
    ASSERT_TRUE(holder.waitForExit(testing_support::kCrashWait)) << holder.describe();
  }
  ServiceTree next;
  next.writeConfig("", tree.runtimeDir());
  ServiceProcess service(next);
  EXPECT_TRUE(service.waitForLogEntry(kJournalCreated)) << service.describe();
  EXPECT_EQ(tree.instanceMarkerValue(), service.markerValue());
}

INSTANTIATE_TEST_SUITE_P(Service, EndedHolder, testing::Values(SIGTERM, SIGKILL, SIGSEGV),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST(InstanceMarker, MarkerThatCannotBeCreatedTakesTheDuplicateExit) {
  SKIP_FOR_WINDOWS_PROGRAM("its marker is a named section, which no folder setting can make fail");
  ServiceTree tree;
  tree.writeConfig("", tree.root() / "absent");
  ServiceProcess service(tree);
  const auto end = service.waitForExit();
  ASSERT_TRUE(end) << "still running\n" << service.describe();
  EXPECT_EQ(*end, ProcessEnd::Exited(255)) << service.describe();
  const auto entries = tree.logEntries();
  EXPECT_TRUE(Contains(entries, kDuplicate)) << service.describe();
  ExpectStopLinesLast(entries);
}

TEST(Journal, UnloadableJournalFailsTheStart) {
  ServiceTree tree;
  tree.writeConfig("");
  const std::string garbage(4096, 'x');
  std::filesystem::create_directories(tree.journalDir());
  testing_support::WriteTextFile(tree.journalDir() / "kqchadapter.db", garbage);

  ServiceProcess service(tree);
  const auto end = service.waitForExit();
  ASSERT_TRUE(end) << "still running\n" << service.describe();
  EXPECT_EQ(*end, ProcessEnd::Exited(255)) << service.describe();
  const auto entries = tree.logEntries();
  const auto database = std::find(entries.begin(), entries.end(), "[Error] database start failed.");
  ASSERT_NE(database, entries.end()) << service.describe();
  EXPECT_NE(std::find(database, entries.end(), "[Warning] kqchadapter manager start failed."),
            entries.end())
      << service.describe();
  ExpectStopLinesLast(entries);
  // A journal that could not be read is kept for inspection, not replaced.
  EXPECT_EQ(ReadFile(tree.journalDir() / "kqchadapter.db"), garbage);
}

struct KeyCase {
  const char* name;
  ServiceProcess::Input input;
  bool typedAhead;  // typed before the program started
};

void PrintTo(const KeyCase& value, std::ostream* out) { *out << value.name; }

class KeyPress : public testing::TestWithParam<KeyCase> {};

// A key ends the service whether it was typed during start-up or while it
// runs; the key stays in the terminal for whoever reads it next, and the
// terminal gets its settings back.
TEST_P(KeyPress, EndsTheServiceAndRestoresTheTerminal) {
  SKIP_FOR_WINDOWS_PROGRAM("terminal settings and job control are Linux matters");
  const KeyCase& param = GetParam();
  ServiceTree tree;
  tree.writeConfig("");
  ServiceProcess::Options options;
  options.input = param.input;
  if (param.typedAhead) options.typedAhead = "q";
  ServiceProcess service(tree, options);
  const termios initial = service.initialTerminalSettings();
  ASSERT_TRUE(initial.c_lflag & ICANON);
  ASSERT_TRUE(initial.c_lflag & ECHO);

  if (!param.typedAhead) {
    ASSERT_TRUE(service.waitUntilServing()) << service.describe();
    const termios changed = service.terminalSettings();
    EXPECT_FALSE(changed.c_lflag & ICANON);
    EXPECT_FALSE(changed.c_lflag & ECHO);
    service.type("q");
  }
  const auto end = service.waitForExit();
  ASSERT_TRUE(end) << "still running\n" << service.describe();
  EXPECT_EQ(*end, ProcessEnd::Exited(0)) << service.describe();

  const auto entries = tree.logEntries();
  EXPECT_TRUE(Contains(entries, kJournalCreated)) << service.describe();
  ExpectStopLinesLast(entries);
  ExpectSameSettings(service.terminalSettings(), initial);
  EXPECT_EQ(service.unreadTerminalInput(), "q");
}

const KeyCase kKeyCases[] = {
    {"OwnTerminalTypedWhileRunning", ServiceProcess::Input::Terminal, false},
    {"OwnTerminalTypedDuringStart", ServiceProcess::Input::Terminal, true},
    {"ForegroundJobTypedWhileRunning", ServiceProcess::Input::ForegroundJob, false},
};

INSTANTIATE_TEST_SUITE_P(Service, KeyPress, testing::ValuesIn(kKeyCases),
                         [](const testing::TestParamInfo<KeyCase>& info) {
                           return std::string(info.param.name);
                         });

// Started as "kqchadapter64 &" from an interactive shell: the terminal
// belongs to the shell, so the service leaves its settings alone (changing
// them would get it stopped by SIGTTOU) and runs until a signal ends it.
TEST(JobControl, BackgroundJobRunsAndLeavesTheTerminalToTheShell) {
  SKIP_FOR_WINDOWS_PROGRAM("job control of a terminal is a Linux matter");
  ServiceTree tree;
  tree.writeConfig("");
  ServiceProcess::Options options;
  options.input = ServiceProcess::Input::BackgroundJob;
  ServiceProcess service(tree, options);
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  ExpectSameSettings(service.terminalSettings(), service.initialTerminalSettings());

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(), ProcessEnd::Exited(0)) << service.describe();
  ExpectSameSettings(service.terminalSettings(), service.initialTerminalSettings());
}

// Ctrl+Z and "bg" after a start in the foreground: keys typed from then on
// are the shell's, and the stop still restores the terminal rather than
// getting the process stopped by SIGTTOU at its last step.
TEST(JobControl, JobSentToTheBackgroundIgnoresKeysAndStillEndsCleanly) {
  SKIP_FOR_WINDOWS_PROGRAM("job control of a terminal is a Linux matter");
  ServiceTree tree;
  tree.writeConfig("");
  ServiceProcess::Options options;
  options.input = ServiceProcess::Input::ForegroundJob;
  ServiceProcess service(tree, options);
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  ASSERT_FALSE(service.terminalSettings().c_lflag & ICANON) << "the service never took the terminal";

  ASSERT_TRUE(service.sendToBackground());
  service.type("q");
  // The main loop looks for a key once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(service.running()) << service.describe();

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(), ProcessEnd::Exited(0)) << service.describe();
  ExpectSameSettings(service.terminalSettings(), service.initialTerminalSettings());
}

struct CrashCase {
  const char* name;
  const char* programName;
  const char* fileNamedLikeTheService;  // content of a stand-in "kqchadapter64", or none
  const char* dumpName;
};

void PrintTo(const CrashCase& value, std::ostream* out) { *out << value.name; }

class Crash : public testing::TestWithParam<CrashCase> {};

// The program runs in a zone eight hours east of UTC without daylight
// saving, so that a stamp in UTC cannot pass for local time on a UTC host.
constexpr char kZone[] = "TZ=XST-8";
constexpr std::time_t kZoneOffset = 8 * 3600;

// Seconds since 1970 of a YYYYMMDD-HHMMSS stamp in that zone.
std::time_t ZoneStamp(const std::smatch& match) {
  std::tm time{};
  time.tm_year = std::stoi(match[1]) - 1900;
  time.tm_mon = std::stoi(match[2]) - 1;
  time.tm_mday = std::stoi(match[3]);
  time.tm_hour = std::stoi(match[4]);
  time.tm_min = std::stoi(match[5]);
  time.tm_sec = std::stoi(match[6]);
  return timegm(&time) - kZoneOffset;
}

TEST_P(Crash, LeavesAReportNamedAfterTheProgramVersionAndLocalTime) {
  const CrashCase& param = GetParam();
  ServiceTree tree(testing_support::ProgramFileName(param.programName));
  tree.writeConfig("");
  std::string identity;
  if (param.fileNamedLikeTheService != nullptr) {
    testing_support::WriteTextFile(tree.programDir() / testing_support::ProgramFileName("kqchadapter64"),
                                   param.fileNamedLikeTheService);
    // The identity line names the file of the fixed name, not the one running.
    identity = IdentityLine(Md5Hex(param.fileNamedLikeTheService), "0.0.0.0");
  } else if (std::string(param.programName) == "kqchadapter64") {
    identity = IdentityLine(Md5Hex(ReadFile(tree.programFile())), KQ_EXPECTED_VERSION);
  }

  ServiceProcess::Options options;
  options.environment = {kZone};
  ServiceProcess service(tree, options);
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  const std::time_t before = std::time(nullptr);
  service.signal(SIGSEGV);
  const auto end = service.waitForExit(testing_support::kCrashWait);
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(end) << "still running\n" << service.describe();
  EXPECT_EQ(*end, testing_support::CrashEnd()) << service.describe();

  const auto entries = tree.logEntries();
  const auto identities = std::count_if(entries.begin(), entries.end(), [](const std::string& entry) {
    return StartsWith(entry, "[Info] kqchadapter64.exe MD5: ");
  });
  if (identity.empty()) {
    EXPECT_EQ(identities, 0) << service.describe();
  } else {
    EXPECT_EQ(identities, 1) << service.describe();
    EXPECT_TRUE(Contains(entries, identity)) << service.describe();
  }
  EXPECT_FALSE(Contains(entries, kStop));

  std::vector<std::filesystem::path> dumps;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(tree.dumpDir(), error)) {
    dumps.push_back(item.path());
  }
  ASSERT_EQ(dumps.size(), 1u) << "dump folder " << tree.dumpDir();
  const std::string dumpName = dumps[0].filename().string();
  const std::regex pattern(std::string(param.dumpName) + "-" + KQ_EXPECTED_VERSION +
                           R"(-(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})\.dmp)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(dumpName, match, pattern)) << dumpName;
  const std::time_t stamp = ZoneStamp(match);
  EXPECT_GE(stamp, before - 2) << dumpName;
  EXPECT_LE(stamp, after + 2) << dumpName;
  const std::string report = ReadFile(dumps[0]);
  // Windows: a minidump, which starts with its signature.
  const std::string start = TestsWindowsProgram() ? "MDMP" : "signal: " + std::to_string(SIGSEGV) + "\n";
  EXPECT_TRUE(StartsWith(report, start)) << report.substr(0, 200);
}

const CrashCase kCrashCases[] = {
    {"UnderItsOwnName", "kqchadapter64", nullptr, "kqchadapter64"},
    {"UnderAnotherNameTheExtensionIsCut", "chadapter-copy.bin", nullptr, "chadapter-copy"},
    {"BesideAnotherFileOfTheServiceName", "chadapter-test", "not a program", "chadapter-test"},
};

INSTANTIATE_TEST_SUITE_P(Service, Crash, testing::ValuesIn(kCrashCases),
                         [](const testing::TestParamInfo<CrashCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
