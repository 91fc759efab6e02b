#include <INIReader.h>

#include <cstdlib>

#include "platform/platform.h"

namespace platform {

IniSection::IniSection(const std::filesystem::path& file, std::string section)
    : mReader(std::make_unique<INIReader>(file.string())), mSection(std::move(section)) {}

IniSection::~IniSection() = default;

std::string IniSection::text(const std::string& key, const std::string& fallback) const {
  // A missing file reads as no keys; a malformed line only loses that line.
  if (mReader->ParseError() < 0) return fallback;
  const std::string value = mReader->Get(mSection, key, "");
  return value.empty() ? fallback : value;
}

long IniSection::integer(const std::string& key, long fallback) const {
  const std::string value = text(key, "");
  if (value.empty()) return fallback;
  return std::strtol(value.c_str(), nullptr, 10);
}

}  // namespace platform
