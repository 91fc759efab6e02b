#include "common/crash.h"

#include "base/codec.h"
#include "common/logger.h"
#include "platform/crash.h"
#include "platform/program.h"
#include "platform/version.h"

namespace {
constexpr char kProgramFileName[] = "kqchadapter64";
}

void InstallCrashDumpFilter() {
  const std::filesystem::path program = platform::ProgramFile();
  std::string name = program.stem().string();
  // The name passed to the handler is never empty.
  if (name.empty()) name = "Crash";
  platform::InstallCrashHandler(platform::ProgramDirectory() / "dump", name,
                                platform::GetFileVersionText(program));
}

void LogBuildIdentity() {
  const std::filesystem::path path =
      platform::ProgramDirectory() / (std::string(kProgramFileName) + platform::kProgramFileSuffix);
  std::error_code error;
  // With the error code, a failed lookup returns false instead of throwing, so the log line is
  // simply skipped.
  if (!std::filesystem::is_regular_file(path, error)) return;
  LogMessage(Info, "kqchadapter64.exe MD5: [{}], version: [{}].", FileMd5Hex(path),
             platform::GetFileVersionText(path));
}
