// The running program's file and folder.
#include "platform/program.h"

#include <cstdlib>

namespace platform {

std::filesystem::path ProgramFile() {
  std::error_code error;
  // The error_code overload does not throw: a link that cannot be read gives an empty path, whose
  // parent_path is empty as well.
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::filesystem::path ProgramDirectory() {
  const char* home = std::getenv("KQCHADAPTER_HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  return ProgramFile().parent_path();
}

}  // namespace platform
