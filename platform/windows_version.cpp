// Reads the product version of a file's version resource.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/program.h"
#include "platform/version.h"

namespace platform {

std::string GetFileVersionText(const std::filesystem::path& file) {
  // A relative name is taken from the program's folder, so the current folder does not matter.
  const std::filesystem::path path = file.is_relative() ? ProgramDirectory() / file : file;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return "0.0.0.0";
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data())) return "0.0.0.0";
  void* block = nullptr;
  UINT length = 0;
  // The root block is the fixed version record. The pointer leads into info, which must outlive
  // its use.
  if (!VerQueryValueW(info.data(), L"\\", &block, &length) || block == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return "0.0.0.0";
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(block);
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", HIWORD(fixed->dwProductVersionMS),
                LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                LOWORD(fixed->dwProductVersionLS));
  return text;
}

}  // namespace platform
