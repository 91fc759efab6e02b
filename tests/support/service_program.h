// Which service program the end-to-end tests run, and how. By default the
// one this build produced, started directly. Two variables, read at run
// time, swap in another build without rebuilding the tests:
//
//   KQ_TEST_SERVICE_PROGRAM  the program file (the Windows build's
//                            kqchadapter64.exe); the DLLs in its folder go
//                            along into every installation tree
//   KQ_TEST_SERVICE_RUNNER   the program that runs it (wine64), looked up
//                            in PATH when it holds no slash
//
// A Windows program (a file name ending in ".exe") runs in the Wine prefix
// named by WINEPREFIX; without one, a prefix of its own is made for the test
// process and removed at its end. KQ_TEST_WINE_PREFIXES names a folder of
// prefixes instead, one per slot of ctest's "wine" resource, so that tests
// run side by side, each on a machine of its own (scripts/e2e-windows). Its probe, kqprobe.exe (KQ_TEST_WINDOWS_PROBE,
// else beside the program), answers for what other Windows programs see.
// Main thread of the test; a bad setting throws std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ServiceProgram {
  std::filesystem::path file;
  std::vector<std::filesystem::path> libraries;  // copied beside the program
  std::vector<std::string> runner;               // put before the program; empty: none
  std::vector<std::string> environment;          // "NAME=value" the runner needs
  bool windows = false;
};

// The Windows build's incomplete SDK library, beside its programs; a test
// puts it in place of ExtendSDK.dll itself.
inline constexpr char kPartialSdkDll[] = "kq_partial_sdk.dll";

// Read once, on the first call.
const ServiceProgram& TestedProgram();
bool TestsWindowsProgram();
// Whether a program file is a Windows one (its name ends in ".exe").
bool IsWindowsProgram(const std::filesystem::path& file);

// The program's file name for a stem: with ".exe" for a Windows program
// when the stem has no extension of its own.
std::string ProgramFileName(const std::string& stem);

// A path of this machine as the program names it: unchanged on Linux,
// "Z:\..." for a Windows program under Wine.
std::string ProgramPath(const std::filesystem::path& path);

// Windows program only: the probe's answer (its standard output) to the
// arguments; throws when it cannot be run or fails.
std::string AskWindowsProbe(const std::vector<std::string>& arguments);

// Windows program only: runs a program of the Wine prefix the service
// program runs in (sc, reg, msiexec, or a file by its Z:\ path) to its end,
// with no input; its exit status (the low byte of the Windows exit code)
// and its standard output. Throws when it cannot be started.
struct WindowsRun {
  int status = -1;
  std::string output;
};
WindowsRun RunInWinePrefix(const std::vector<std::string>& arguments);

// Windows program only: the 8 bytes of the single-instance section, nothing
// when it does not exist; whether the billing connection event exists; the
// Windows process id of the running program file (0 when none runs).
std::optional<std::int64_t> WindowsInstanceMarker();
bool WindowsConnectionMarker();
std::int64_t WindowsProcessId(const std::filesystem::path& programFile);
// Makes a thread of that process fault, as a crash does.
void CrashWindowsProcess(std::int64_t windowsPid);

}  // namespace testing_support
