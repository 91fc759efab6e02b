#include "service/main/config.h"

#include <cpptoml.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/crash.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/net.h"
#include "platform/program.h"

namespace {

constexpr char kSettingsTable[] = "chadapter";
// Keys whose values never reach the log.
constexpr const char* kSecretKeys[] = {"sdk_access_key", "command_key_prefix"};

// Line number (from 1) of the text, or empty.
std::string LineOf(const std::string& text, std::size_t number) {
  std::istringstream lines(text);
  std::string line;
  for (std::size_t at = 1; std::getline(lines, line); ++at) {
    if (at == number) return line;
  }
  return {};
}

bool SetsSecret(const std::string& line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  for (const char* key : kSecretKeys) {
    if (line.compare(start, std::strlen(key), key) == 0) return true;
  }
  return false;
}

// The file's text; throws cpptoml::parse_exception as the parser would.
std::string ReadConfigText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    throw cpptoml::parse_exception(path.string() + " could not be opened for parsing");
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

template <typename T>
void ReadSetting(const cpptoml::table& table, const std::string& key, T* value) {
  if (!table.contains(key)) return;
  if (auto read = table.get_as<T>(key)) {
    *value = *read;
  } else {
    LogMessage(Warning, "setting {}.{} has the wrong type, default kept.", kSettingsTable, key);
  }
}

void ReadControlAllow(const cpptoml::table& table) {
  if (!table.contains("control_allow")) return;
  if (auto list = table.get_array_of<std::string>("control_allow")) {
    g_settings.controlAllow = *list;
  } else {
    LogMessage(Warning, "setting {}.control_allow has the wrong type, default kept.",
               kSettingsTable);
  }
}

}  // namespace

std::string ConfigErrorText(const std::string& parserMessage, const std::string& fileText) {
  static const std::regex atLine(" at line ([0-9]+)$");
  std::smatch found;
  if (!std::regex_search(parserMessage, found, atLine)) return parserMessage;
  if (!SetsSecret(LineOf(fileText, std::stoul(found[1].str())))) return parserMessage;
  // The parser quotes a character of the value, or the key it took.
  static const std::regex quoted("'[^']*'|\"[^\"]*\"");
  static const std::regex bareKey("Bare key .* cannot");
  const std::string unquoted = std::regex_replace(parserMessage, quoted, "(left out)");
  return std::regex_replace(unquoted, bareKey, "Bare key (left out) cannot");
}

void ReadServiceSettings(const cpptoml::table& config) {
  auto table = config.get_table(kSettingsTable);
  if (!table) return;
  ReadSetting(*table, "cloud_url", &g_settings.cloudUrl);
  ReadSetting(*table, "ca_file", &g_settings.caFile);
  ReadSetting(*table, "sdk_access_key", &g_settings.sdkAccessKey);
  ReadSetting(*table, "command_key_prefix", &g_settings.commandKeyPrefix);
  ReadSetting(*table, "runtime_dir", &g_settings.runtimeDir);
  ReadSetting(*table, "odbc_driver", &g_settings.odbcDriver);
  std::int64_t port = g_settings.httpPort;
  ReadSetting(*table, "http_port", &port);
  if (port > 0 && port <= 65535) {
    g_settings.httpPort = port;
  } else {
    LogMessage(Warning, "setting {}.http_port {} is not a port, default kept.", kSettingsTable,
               port);
  }
  ReadControlAllow(*table);
  std::int64_t minutes = g_settings.reconfirmMinutes;
  ReadSetting(*table, "reconfirm_minutes", &minutes);
  if (minutes >= 0) {
    g_settings.reconfirmMinutes = minutes;
  } else {
    LogMessage(Warning, "setting {}.reconfirm_minutes {} is not a number of minutes, default kept.",
               kSettingsTable, minutes);
  }
}

void LoadConfig() {
  g_relayIp = 0;
  g_relayPort = kDefaultRelayPort;
  g_configFile = ConfigFileState{};
  LogBuildIdentity();
  std::shared_ptr<cpptoml::table> config;
  std::string text;
  try {
    const auto path = platform::ProgramDirectory() / ".." / ".." / "config" / "config.toml";
    text = ReadConfigText(path);
    std::istringstream input(text);
    config = cpptoml::parser(input).parse();
    if (auto ip = config->get_qualified_as<std::string>("config.ip")) {
      g_relayIp = platform::ParseIpv4(*ip).value_or(0);
    }
    if (auto port = config->get_qualified_as<std::int32_t>("kqserver.transport")) {
      g_relayPort = *port;
    }
    g_configFile.loaded = true;
    LogMessage(Info, "load config file[{}:{}] okay.", platform::FormatIpv4(g_relayIp), g_relayPort);
  } catch (const std::exception& error) {
    LogMessage(Error, "failed to load config file[{}:{}].", platform::FormatIpv4(g_relayIp),
               g_relayPort);
    g_configFile.error = ConfigErrorText(error.what(), text);
    LogMessage(Error, "config.toml cannot be read: {}.", g_configFile.error);
  }
  try {
    if (config) ReadServiceSettings(*config);
  } catch (const std::exception& error) {
    LogMessage(Error, "failed to read settings: {}.", error.what());
  }
}
