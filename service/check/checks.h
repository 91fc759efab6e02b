// The self-check's checks, one small function each, and what they share.
// Each returns its lines and blocks for at most its own time limit; any
// thread, several at once; nothing logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/check/check_line.h"
#include "service/check/self_check.h"

using CheckLines = std::vector<CheckLine>;

// Settings (settings_checks.cpp).
CheckLines CheckConfigFile(const SelfCheckSetup& setup);
CheckLines CheckChargeConf(const SelfCheckSetup& setup);
CheckLines CheckKeyPrefix(const SelfCheckSetup& setup);
// Peers (peer_checks.cpp): the cloud, the relay, the billing platform, the
// control port.
CheckLines CheckCloud(const SelfCheckSetup& setup);
CheckLines CheckRelay(const SelfCheckSetup& setup);
CheckLines CheckBilling(const SelfCheckSetup& setup);
CheckLines CheckControlPort(const SelfCheckSetup& setup);
// This machine (local_checks.cpp): folders and disk, journal, markers.
CheckLines CheckFolders(const SelfCheckSetup& setup);
CheckLines CheckJournal(const SelfCheckSetup& setup);
CheckLines CheckMarkers(const SelfCheckSetup& setup);

// The whole content of a file; nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file);
