#include <INIReader.h>

#include "platform/ini.h"

namespace platform {

class IniSection::Reader final : public INIReader {
 public:
  using INIReader::INIReader;
};

IniSection::IniSection(const std::filesystem::path& file, std::string section)
    : mReader(std::make_unique<Reader>(file.string())), mSection(std::move(section)) {}

IniSection::~IniSection() = default;

std::string IniSection::text(const std::string& key, const std::string& fallback) const {
  // A missing file reads as no keys; a malformed line only loses that line.
  if (mReader->ParseError() < 0) return fallback;
  const std::string value = mReader->Get(mSection, key, "");
  return value.empty() ? fallback : value;
}

}  // namespace platform
