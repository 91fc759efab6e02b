/*
 * Turns the string that text() finds into a number, whichever reader supplied it.
 */
#include <cstdlib>

#include "platform/ini.h"

namespace platform {

long IniSection::integer(const std::string& key, long fallback) const {
  const std::string value = text(key, "");
  if (value.empty()) return fallback;
  // Out-of-range numbers clamp to LONG_MIN or LONG_MAX.
  return std::strtol(value.c_str(), nullptr, 10);
}

}  // namespace platform
