// Start-up configuration of the service.
#pragma once

namespace cpptoml {
class table;
}

#include <string>

// Reads the relay address and port and the [chadapter] settings from
// ../../config/config.toml beside the program into the process-wide values,
// and whether it could into g_configFile. Logs the outcome (a file that
// cannot be read: two Error lines, the second with the reason); never throws.
void LoadConfig();

// Why config.toml could not be read, from the parser's message and the
// file's text: the message as it is, unless the line it names sets a secret
// (sdk_access_key, command_key_prefix), in which case whatever it quotes of
// that line is left out.
std::string ConfigErrorText(const std::string& parserMessage, const std::string& fileText);

// Reads the [chadapter] table into g_settings; a key of the wrong type is
// logged and keeps its default.
void ReadServiceSettings(const cpptoml::table& config);
