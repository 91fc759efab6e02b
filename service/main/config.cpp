#include "service/main/config.h"

#include <cpptoml.h>

#include "common/crash.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/net.h"
#include "platform/program.h"

namespace {

constexpr char kSettingsTable[] = "chadapter";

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
  LogBuildIdentity();
  std::shared_ptr<cpptoml::table> config;
  try {
    const auto path = platform::ProgramDirectory() / ".." / ".." / "config" / "config.toml";
    config = cpptoml::parse_file(path.string());
    if (auto ip = config->get_qualified_as<std::string>("config.ip")) {
      g_relayIp = platform::ParseIpv4(*ip).value_or(0);
    }
    if (auto port = config->get_qualified_as<std::int32_t>("kqserver.transport")) {
      g_relayPort = *port;
    }
    LogMessage(Info, "load config file[{}:{}] okay.", platform::FormatIpv4(g_relayIp), g_relayPort);
  } catch (const std::exception&) {
    LogMessage(Error, "failed to load config file[{}:{}].", platform::FormatIpv4(g_relayIp),
               g_relayPort);
  }
  try {
    if (config) ReadServiceSettings(*config);
  } catch (const std::exception& error) {
    LogMessage(Error, "failed to read settings: {}.", error.what());
  }
}
