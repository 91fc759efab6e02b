// The self-check's review of the two settings files: each known key with
// the value the service uses and where it came from, and what the service
// would ignore or replace (unknown keys, wrong types, values out of range)
// with its line. Pure functions of their arguments: the values come from
// the service's own readers; secrets are shown only as "set" or "empty".
// Any thread; nothing logged or thrown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"
#include "service/adapters/charge_connector.h"
#include "service/check/check_line.h"

// What the service's start-up read from config.toml.
struct ConfigValues {
  std::uint32_t relayIp = 0;  // network byte order; 0: no relay
  std::int32_t relayPort = kDefaultRelayPort;
  ServiceSettings settings;
};

// Lines for config.toml's text, read by the start-up into values. A text
// that does not parse gives one FAIL line with the parser's message.
std::vector<CheckLine> ReviewConfigText(const std::string& text, const ConfigValues& values);
// Lines for charge.conf's text, read by the adapter into settings.
std::vector<CheckLine> ReviewChargeConfText(const std::string& text,
                                            const ChargeSettings& settings);
// The 1-based line where key is given in table (a line of that table
// starting with the key, quoted or not, before "="; with table "" also the
// header of a table named key); 0 when none.
int LineOfKey(const std::string& text, const std::string& table, const std::string& key);
// What class number means, as the check names it.
std::string PlatformClassName(long platformClass);
