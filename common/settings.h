// Process-wide settings, written by the start-up configuration step before
// any other thread exists and only read afterwards, so they need no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Relay address in network byte order (0: no relay) and port.
extern std::uint32_t g_relayIp;
extern std::int32_t g_relayPort;

inline constexpr std::int32_t kDefaultRelayPort = 16510;

// Deployment settings of the [chadapter] table in config.toml.
struct ServiceSettings {
  std::string cloudUrl;
  std::string caFile = "/etc/ssl/certs/ca-certificates.crt";
  std::string sdkAccessKey = "Qm4Tz9WcE2hRpK7s";
  std::string commandKeyPrefix;
  std::int64_t httpPort = 16502;
  std::string runtimeDir = "/dev/shm";
  std::string odbcDriver = "FreeTDS";
  std::vector<std::string> controlAllow;
};

extern ServiceSettings g_settings;
