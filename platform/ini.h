// Reading an INI file's section: inih on POSIX (posix_ini.cpp), the
// system's own reader on Windows (windows_ini.cpp); ini_section.cpp holds
// what both share.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace platform {

// Keys of one section of an INI file, names without regard to case. A file
// that cannot be read gives no keys.
class IniSection final {
 public:
  IniSection(const std::filesystem::path& file, std::string section);
  ~IniSection();
  IniSection(const IniSection&) = delete;
  IniSection& operator=(const IniSection&) = delete;

  // The value, or fallback when the key is missing or empty.
  std::string text(const std::string& key, const std::string& fallback) const;
  // A decimal number as its leading digits read it ("12abc" is 12, "abc"
  // is 0); fallback when the key is missing or empty.
  long integer(const std::string& key, long fallback) const;

 private:
  class Reader;  // the system's own INI reader
  std::unique_ptr<Reader> mReader;
  std::string mSection;
};

}  // namespace platform
