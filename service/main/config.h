// Start-up configuration and the main loop of the service.
#pragma once

#include <filesystem>
#include <functional>

namespace cpptoml {
class table;
}
namespace platform {
class Env;
}

// Reads the relay address and port and the [chadapter] settings from
// ../../config/config.toml beside the program. Logs the outcome; never throws.
void LoadConfig();

// Reads the [chadapter] table into g_settings; a key of the wrong type is
// logged and keeps its default.
void ReadServiceSettings(const cpptoml::table& config);

// Runs until stopRequested answers true, logging a "running" note every
// 600 s and testing once a second.
void RunMainLoop(platform::Env& env, const std::function<bool()>& stopRequested);
