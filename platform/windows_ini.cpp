#include <windows.h>

#include <string>

#include "platform/ini.h"
#include "platform/windows_text.h"

namespace platform {

// The system's profile reader: the file is read at each query, as the other
// programs of the cafe read it (in the ANSI code page, or UTF-16 with a byte
// order mark); a missing file gives every key's default.
class IniSection::Reader final {
 public:
  explicit Reader(std::filesystem::path file) : mFile(std::move(file)) {}

  std::wstring value(const std::wstring& section, const std::wstring& key) const {
    std::wstring buffer(256, L'\0');
    for (;;) {
      const DWORD size = static_cast<DWORD>(buffer.size());
      const DWORD length = GetPrivateProfileStringW(section.c_str(), key.c_str(), L"",
                                                    buffer.data(), size, mFile.c_str());
      // A value cut to fit comes back one short of the buffer: read it again, larger.
      if (length + 1 < size || buffer.size() >= 65536) {
        buffer.resize(length);
        return buffer;
      }
      buffer.resize(buffer.size() * 4);
    }
  }

 private:
  std::filesystem::path mFile;
};

IniSection::IniSection(const std::filesystem::path& file, std::string section)
    : mReader(std::make_unique<Reader>(file)), mSection(std::move(section)) {}

IniSection::~IniSection() = default;

std::string IniSection::text(const std::string& key, const std::string& fallback) const {
  const std::string value = WideToUtf8(mReader->value(Utf8ToWide(mSection), Utf8ToWide(key)));
  return value.empty() ? fallback : value;
}

}  // namespace platform
