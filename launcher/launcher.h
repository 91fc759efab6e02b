// The voice launcher kqvoice64: one instance per login, starts the cafe's
// voice program when no process of that name runs, then stays resident.
//
// launcher.cpp is the portable core; exactly one platform file
// (launcher_posix.cpp or launcher_windows.cpp) supplies the functions marked
// "platform". Everything here runs on the launcher's only thread; nothing
// logs or throws, and nothing writes a file besides the instance lock (and,
// on Linux without a runtime folder, the folder it lives in).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace launcher {

// Relative on purpose: the launcher is started in its own folder.
inline constexpr char kConfigPath[] = "../../config/config.toml";
inline constexpr int kExitOtherInstance = 0;
inline constexpr int kExitStartFailed = 1;

struct LauncherSettings final {
  std::string voiceProgram;  // file name, compared with running processes and started
  std::string elevation;     // command that starts it with raised rights; empty: directly
};

// The value of the last line "key = value" whose key matches byte for byte;
// nothing when the file cannot be opened or holds no such line. Knows no
// TOML: sections, comments and quotes are text like any other.
std::optional<std::string> ReadConfigValue(const std::string& path, const std::string& key);

// The value without one pair of surrounding double or single quotes, so that
// a TOML text value ("kqvoice" or the literal 'kqvoice') reads the same as a
// bare one.
std::string StripQuotes(const std::string& value);

// voice_program and voice_elevation from the file, quotes stripped; a key
// that is missing (or a file that cannot be read) keeps its default.
LauncherSettings ReadLauncherSettings(const std::string& path, const LauncherSettings& defaults);

// The whole program: 0 when another instance runs, 1 when the instance
// claim cannot be made or the start fails, otherwise it never returns.
int RunLauncher();

// --- platform ---

// Held for the life of the launcher.
class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
};

struct ClaimResult final {
  enum class Outcome { Claimed, HeldElsewhere, Failed };
  Outcome outcome = Outcome::Failed;
  std::unique_ptr<InstanceClaim> claim;  // set when Claimed
};

// The per-login instance claim. HeldElsewhere only when another launcher
// holds it; every other reason it cannot be made (a lock place that is not
// ours alone, an error) is Failed, so that nobody can pass for a running
// launcher and keep the voice program from starting.
ClaimResult ClaimSingleInstance();

LauncherSettings DefaultSettings();

// True when a running process has this executable file name, whatever its
// letter case. False when the process list cannot be read.
bool IsProcessRunning(const std::string& fileName);

// Starts the voice program detached, without window or console output; false
// when it cannot be found, the elevation is refused or the start fails.
bool StartVoiceProgram(const LauncherSettings& settings);

// Sleeps in steps of a second for ever.
[[noreturn]] void StayResident();

}  // namespace launcher
