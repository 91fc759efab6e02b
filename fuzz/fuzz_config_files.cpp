// The two configuration files as written on disk: the first byte chooses
// config.toml, read by LoadConfig beside a program directory in a scratch
// folder, or charge.conf, read through the INI reader as the adapter does;
// then the self-check reviews what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/settings.h"
#include "fuzz/fuzz_support.h"
#include "platform/ini.h"
#include "service/adapters/charge_adapter.h"
#include "service/check/settings_review.h"
#include "service/main/config.h"

namespace {

struct Surroundings {
  kqfuzz::ScratchDir root;
  Surroundings() {
    // LoadConfig reads ../../config/config.toml from the program directory.
    const std::string home = (root.path() / "bin" / "x64").string();
    setenv("KQCHADAPTER_HOME", home.c_str(), 1);
  }
};

void ReadChargeConf(const std::filesystem::path& file) {
  const platform::IniSection conf(file, "config");
  conf.integer("class", 0);
  conf.integer("port", 0);
  conf.integer("mode", 0);
  for (const char* key : {"addr", "database", "user", "pwd"}) conf.text(key, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Surroundings* surroundings = new Surroundings;
  if (size == 0) return 0;
  const std::string text = kqfuzz::Text(data + 1, size - 1);
  const auto configDir = surroundings->root.path() / "config";
  if (data[0] & 1) {
    kqfuzz::WriteFile(configDir / "charge.conf", text);
    ReadChargeConf(configDir / "charge.conf");
    ReviewChargeConfText(text, ReadChargeSettings(configDir / "charge.conf"));
  } else {
    kqfuzz::WriteFile(configDir / "config.toml", text);
    LoadConfig();
    ReviewConfigText(text, ConfigValues{g_relayIp, g_relayPort, g_settings});
  }
  return 0;
}
