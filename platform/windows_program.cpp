// The running program's file and folder.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/program.h"

namespace platform {

std::filesystem::path ProgramFile() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A path cut to fit returns the whole buffer size, so only a smaller length proves it
    // complete: a 300-character path gives 260 at first, then fits in 520.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path ProgramDirectory() {
  const wchar_t* home = _wgetenv(L"KQCHADAPTER_HOME");
  // A variable set to nothing counts as unset.
  if (home != nullptr && *home != L'\0') return std::filesystem::path(home);
  return ProgramFile().parent_path();
}

}  // namespace platform
