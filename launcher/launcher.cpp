#include "launcher/launcher.h"

#include <fstream>

namespace launcher {
namespace {

constexpr char kBlanks[] = " \t";

std::string TrimEnd(const std::string& text) {
  const auto end = text.find_last_not_of(kBlanks);
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string TrimBoth(const std::string& text) {
  const auto start = text.find_first_not_of(kBlanks);
  return start == std::string::npos ? std::string() : TrimEnd(text.substr(start));
}

// Settings are read once, so a missing key simply keeps what was there.
void ReadSetting(const std::string& path, const std::string& key, std::string* value) {
  if (auto read = ReadConfigValue(path, key)) *value = StripQuotes(*read);
}

}  // namespace

std::optional<std::string> ReadConfigValue(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::optional<std::string> found;
  std::string line;
  while (std::getline(file, line)) {
    // Text mode on Windows drops the CR of CR LF; do the same everywhere.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Only the end of the key is trimmed: an indented key does not match.
    if (TrimEnd(line.substr(0, equals)) == key) found = TrimBoth(line.substr(equals + 1));
  }
  return found;
}

std::string StripQuotes(const std::string& value) {
  const bool quoted = value.size() >= 2 && value.front() == value.back() &&
                      (value.front() == '"' || value.front() == '\'');
  if (quoted) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

LauncherSettings ReadLauncherSettings(const std::string& path, const LauncherSettings& defaults) {
  LauncherSettings settings = defaults;
  ReadSetting(path, "voice_program", &settings.voiceProgram);
  ReadSetting(path, "voice_elevation", &settings.elevation);
  return settings;
}

int RunLauncher() {
  // Claimed before anything is read: a second instance reads nothing.
  const ClaimResult claimed = ClaimSingleInstance();
  if (claimed.outcome == ClaimResult::Outcome::HeldElsewhere) return kExitOtherInstance;
  if (claimed.outcome != ClaimResult::Outcome::Claimed) return kExitStartFailed;
  const LauncherSettings settings = ReadLauncherSettings(kConfigPath, DefaultSettings());
  if (!IsProcessRunning(settings.voiceProgram) && !StartVoiceProgram(settings)) {
    return kExitStartFailed;
  }
  StayResident();
}

}  // namespace launcher
