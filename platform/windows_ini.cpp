#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

// UTF-8 to UTF-16; empty on failure.
std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

// UTF-16 to UTF-8, the service's text everywhere; empty on failure.
std::string WideToUtf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

}  // namespace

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
