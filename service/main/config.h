// Start-up configuration of the service.
#pragma once

namespace cpptoml {
class table;
}

// Reads the relay address and port and the [chadapter] settings from
// ../../config/config.toml beside the program. Logs the outcome; never throws.
void LoadConfig();

// Reads the [chadapter] table into g_settings; a key of the wrong type is
// logged and keeps its default.
void ReadServiceSettings(const cpptoml::table& config);
