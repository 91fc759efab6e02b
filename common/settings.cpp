/*
 * Defines the shared settings, which hold defaults until configuration replaces them.
 */
#include "common/settings.h"

std::uint32_t g_relayIp = 0;
std::int32_t g_relayPort = kDefaultRelayPort;
ServiceSettings g_settings;
ConfigFileState g_configFile;
