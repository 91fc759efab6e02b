// End-to-end helpers: an installation tree holding a copy of the service
// program, and that program running in it as a child process.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/unique_owner.h"
#include "tests/support/service_program.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

inline constexpr std::chrono::milliseconds kServiceWait{5000};
// A crash ends once its report is written: under Wine the minidump writer
// alone takes seconds.
inline constexpr std::chrono::milliseconds kCrashWait{60000};
inline constexpr int kDefaultHttpPort = 16502;

// Our stand-in SDK library as the tested program's build made it, and one
// with only the first of its four functions.
std::filesystem::path SdkLibraryFile();
std::filesystem::path PartialSdkLibraryFile();
// The SDK library's file name in an installation: libExtendSDK.so, or
// ExtendSDK.dll for a Windows program.
std::string SdkLibraryName();

// <root>/bin/x64/<programName> is a copy of the service program under test
// (TestedProgram), so that its own /proc/self/exe and name apply, with its
// libraries beside it (our stand-in SDK library unless told otherwise, the
// DLLs of a Windows program); <root>/config/config.toml is its
// configuration and <root>/run, which writeConfig names, keeps its markers.
// writeConfig gives each tree a control port of its own, so trees run side
// by side without taking the default one. The whole tree is removed with
// the object.
class ServiceTree {
 public:
  enum class SdkLibrary { Beside, Missing };

  explicit ServiceTree(const std::string& programName = ProgramFileName("kqchadapter64"),
                       SdkLibrary sdk = SdkLibrary::Beside);

  const std::filesystem::path& root() const { return mRoot.path(); }
  std::filesystem::path programDir() const { return root() / "bin" / "x64"; }
  std::filesystem::path programFile() const { return programDir() / mProgramName; }
  std::filesystem::path configFile() const { return root() / "config" / "config.toml"; }
  std::filesystem::path runtimeDir() const { return root() / "run"; }
  std::filesystem::path markerFile() const;
  std::filesystem::path logDir() const { return programDir() / "log"; }
  std::filesystem::path dumpDir() const { return programDir() / "dump"; }
  std::filesystem::path journalDir() const { return programDir() / "config"; }
  // The control port the written configuration gives the service.
  int httpPort() const { return mHttpPort; }

  // Writes config.toml: text, then a [chadapter] table with the tree's
  // control port that puts the markers into runtimeDir.
  void writeConfig(const std::string& text) { writeConfig(text, runtimeDir()); }
  void writeConfig(const std::string& text, const std::filesystem::path& runtimeDir);
  // The same with more lines for the [chadapter] table (cloud_url, ...).
  void writeConfigWithSettings(const std::string& text, const std::string& settingLines);
  // Writes config.toml exactly as given; the service then uses the default
  // control port.
  void writeRawConfig(const std::string& text);

  // Entries of every log file, oldest file first, each "[Level] message"
  // without its time of day.
  std::vector<std::string> logEntries() const;

  // The markers as other local programs see them: on Linux the files in
  // runtimeDir, for a Windows program the machine-wide named objects (the
  // same for every tree). Held: a holder runs; the value: its 8 bytes.
  bool instanceMarkerHeld() const;
  std::optional<std::int64_t> instanceMarkerValue() const;
  bool connectionMarkerUp() const;

 private:
  TempDir mRoot;
  std::string mProgramName;
  int mOwnPort;  // free when the tree was made
  int mHttpPort = kDefaultHttpPort;
};

// Entries of every log file in logDir, oldest file first, each
// "[Level] message" without its time of day.
std::vector<std::string> ReadLogEntries(const std::filesystem::path& logDir);

// How a child process ended.
struct ProcessEnd {
  bool signaled = false;
  int code = 0;    // exit status 0-255 when not signaled
  int signal = 0;  // the terminating signal when signaled

  static ProcessEnd Exited(int code) { return {false, code, 0}; }
  static ProcessEnd Killed(int signal) { return {true, 0, signal}; }
  bool operator==(const ProcessEnd& other) const {
    return signaled == other.signaled && code == other.code && signal == other.signal;
  }
};
std::ostream& operator<<(std::ostream& out, const ProcessEnd& end);

// How the program ends after ServiceProcess::signal(SIGSEGV): killed by the
// signal on Linux; under Wine it exits with the low byte of the access
// violation's code (0xC0000005) once its exception filter has run.
ProcessEnd CrashEnd();

using platform::UniqueFd;

// The program of a ServiceTree running as a child, started in the tree's
// root folder. Its console is /dev/null for input with output going to
// <root>/console.txt, or a new pseudo-terminal for all three. The destructor
// kills and reaps a child that still runs; so does the end of the thread
// that started it (the kernel's parent-death signal follows the thread).
class ServiceProcess {
 public:
  enum class Input {
    Null,
    Terminal,       // the program leads the terminal's session, as in a window of its own
    ForegroundJob,  // a stand-in shell leads the session, the program is its foreground job
    BackgroundJob,  // ... and the program runs in the background ("program &")
  };
  struct Options {
    Input input = Input::Null;
    std::string typedAhead;  // bytes on the terminal before the program starts
    std::optional<std::filesystem::path> home;  // KQCHADAPTER_HOME; unset when empty
    std::vector<std::string> environment;       // "NAME=value" set for the program
    std::optional<std::filesystem::path> program;  // instead of the tree's program file
    std::vector<std::string> arguments;            // after the program's name
    std::optional<unsigned> umask;                 // the program's file-creation mask
  };

  explicit ServiceProcess(const ServiceTree& tree) : ServiceProcess(tree, Options{}) {}
  ServiceProcess(const ServiceTree& tree, const Options& options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The program's process id (the shell's child for a job); for a Windows
  // program the one of its Wine process.
  int pid() const { return mServicePid; }
  // The id the program knows itself by: pid(), or the Windows process id
  // under Wine (nothing once it ended).
  std::optional<std::int64_t> ownPid();
  // What its instance marker holds while it is the holder: its process id
  // on Linux. The Windows program publishes its console window there, and
  // started without a terminal under Wine it has none: 0.
  std::int64_t markerValue() const { return TestsWindowsProgram() ? 0 : mServicePid; }
  bool running();
  // Sends a signal to the program unless it has already been reaped. A
  // Windows program under Wine gets what the signal stands for: SIGTERM and
  // SIGINT become the console's Ctrl+C (Wine ends a program at SIGTERM),
  // SIGSEGV a thread faulting inside it (see CrashEnd), the others go as
  // they are.
  void signal(int number);
  // Job only: the shell takes the terminal back, as after Ctrl+Z and "bg";
  // false when the program still has it after the time-out.
  bool sendToBackground(std::chrono::milliseconds timeout = kServiceWait);

  // Polls the log until an entry matches; nothing on time-out or when the
  // child ended without writing one.
  std::optional<std::string> waitForLogEntry(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds timeout = kServiceWait);
  bool waitForLogEntry(const std::string& entry, std::chrono::milliseconds timeout = kServiceWait);
  // Waits until the program answers a request on the tree's control port,
  // which it does once its start is complete; false on time-out or when the
  // child ended.
  bool waitUntilServing(std::chrono::milliseconds timeout = kServiceWait);
  // Nothing when the child still runs after the time-out.
  std::optional<ProcessEnd> waitForExit(std::chrono::milliseconds timeout = kServiceWait);

  // Pseudo-terminal only: writes keys as if typed, and reads the settings
  // of the terminal side the program holds.
  void type(const std::string& keys);
  termios terminalSettings() const;
  const termios& initialTerminalSettings() const { return mInitialTerminal; }
  // Bytes waiting to be read on the program's side of the terminal.
  std::string unreadTerminalInput();

  // Log entries and console output, for failure messages.
  std::string describe();

 private:

  void openTerminal(const std::string& typedAhead);
  bool reap();
  void drainTerminal();

  std::filesystem::path mProgramFile;
  std::filesystem::path mLogDir;
  std::filesystem::path mConsoleFile;
  int mHttpPort;
  UniqueFd mTerminalMaster;
  UniqueFd mTerminalSlave;  // kept so the settings outlive the child
  termios mInitialTerminal{};
  std::string mTerminalOutput;
  int mPid = -1;         // our child: the program, or the shell of a job
  int mServicePid = -1;  // the program
  std::optional<ProcessEnd> mEnd;  // of the program, as the shell passes it on
  bool mWindows = false;  // a Windows program under the runner
  std::optional<std::int64_t> mWindowsPid;
};

// Writes a whole file; throws when it cannot.
void WriteTextFile(const std::filesystem::path& path, const std::string& text);

// A running process's threads and resident memory, from /proc.
struct ProcessFigures {
  int threads = 0;
  long residentKiB = 0;
  int threadsNamed(const std::string& name) const;
  std::vector<std::string> threadNames;
};
std::optional<ProcessFigures> ReadProcessFigures(int pid);
// The process id a marker file publishes; nothing when it is not 8 bytes.
std::optional<std::int64_t> MarkerPid(const std::filesystem::path& marker);

// The user id GiveToAnotherUser gives files to ("nobody").
inline constexpr unsigned kAnotherUserId = 65534;
// Gives the file or folder (not a symlink's target) to kAnotherUserId;
// false when that is not allowed (the tests do not run as root).
bool GiveToAnotherUser(const std::filesystem::path& path);

}  // namespace testing_support
