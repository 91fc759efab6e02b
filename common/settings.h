// Process-wide settings, written by the start-up configuration step before
// any other thread exists and only read afterwards, so they need no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/odbc_driver.h"

// Relay address in network byte order (0: no relay) and port.
extern std::uint32_t g_relayIp;
extern std::int32_t g_relayPort;

// The defaults of the service's settings, each written here only; the parts
// that take a setting (the manager's, the link's and the control server's
// options) start from these too.
inline constexpr std::int32_t kDefaultRelayPort = 16510;
inline constexpr int kDefaultHttpPort = 16502;
inline constexpr char kDefaultCaFile[] = "/etc/ssl/certs/ca-certificates.crt";
// The markers' folder when none is configured: this one beside the program,
// where no other user can make it first.
inline constexpr char kDefaultRuntimeFolderName[] = "run";
inline constexpr const char* kDefaultOdbcDriver = platform::kSystemSqlServerDriver;

// Deployment settings of the [chadapter] table in config.toml.
struct ServiceSettings {
  std::string cloudUrl;
  std::string caFile = kDefaultCaFile;
  std::string sdkAccessKey = "Qm4Tz9WcE2hRpK7s";
  std::string commandKeyPrefix;
  std::int64_t httpPort = kDefaultHttpPort;
  std::string runtimeDir;  // empty: kDefaultRuntimeFolderName in the program directory
  std::string odbcDriver = kDefaultOdbcDriver;
  std::vector<std::string> controlAllow;
  // The longest gap between late confirmations of an order in state 1; 0: none.
  std::int64_t reconfirmMinutes = 0;
};

extern ServiceSettings g_settings;

// Whether config.toml could be read at start, and if not why: the parser's
// message with its line, never a secret's value. "/status" shows it.
struct ConfigFileState {
  bool loaded = false;
  std::string error;
};

extern ConfigFileState g_configFile;
