// The two settings files and the command key prefix.
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "service/check/checks.h"
#include "service/check/settings_review.h"

// Binary mode keeps the bytes as they are, carriage returns included. An empty file gives an empty
// string, not nullopt, because inserting nothing sets the fail bit on text, not on input.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream input(file, std::ios::binary);
  if (!input) return std::nullopt;
  std::ostringstream text;
  text << input.rdbuf();
  if (input.bad()) return std::nullopt;
  return text.str();
}

// The text serves to find what was written and where; the values reported are those in
// setup.config, so the review shows what the service really runs with.
CheckLines CheckConfigFile(const SelfCheckSetup& setup) {
  const auto text = ReadWholeFile(setup.configFile);
  if (!text) {
    return {{Verdict::Fail, "config.toml",
             setup.configFile.string() + " cannot be read; the service runs on defaults, with no relay"}};
  }
  return ReviewConfigText(*text, setup.config);
}

CheckLines CheckChargeConf(const SelfCheckSetup& setup) {
  const auto text = ReadWholeFile(setup.chargeConf);
  if (!text) {
    return {{Verdict::Fail, "charge.conf",
             setup.chargeConf.string() + " cannot be read; the adapter takes class 1 with no address"}};
  }
  return ReviewChargeConfText(*text, setup.charge);
}

CheckLines CheckKeyPrefix(const SelfCheckSetup& setup) {
  const std::string& prefix = setup.config.settings.commandKeyPrefix;
  if (prefix.empty()) {
    return {{Verdict::Fail, "command key prefix", "empty: every command would be refused"}};
  }
  // The size counts bytes. The message gives the length and never the prefix itself, which is a
  // secret.
  if (prefix.size() != 11) {
    return {{Verdict::Warn, "command key prefix",
             fmt::format("set, {} characters where the key wants 11", prefix.size())}};
  }
  return {{Verdict::Ok, "command key prefix", "set"}};
}
