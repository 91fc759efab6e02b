// kqchadapter64 --check: the technician's self-check. It reads the settings
// and the state the service leaves, and reaches the peers the service would
// reach, changing nothing: no marker taken, the journal opened read-only,
// nothing logged. Safe beside a running service.
//
// Main thread; the checks run side by side on threads of their own, each
// with its own time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "service/adapters/charge_connector.h"
#include "service/check/settings_review.h"

struct SelfCheckSetup {
  std::filesystem::path programDir;  // the program directory, where the data lives
  std::filesystem::path configFile;
  std::filesystem::path chargeConf;
  std::string instanceMarkerName;
  ConfigValues config;  // as the service's start-up read configFile
  ChargeSettings charge;  // as the adapter read chargeConf
  // The whole run; a check not done by then gets a FAIL line.
  std::chrono::milliseconds runLimit{18000};
};

// Runs every check, writes their lines in a fixed order and the summary to
// standard output, and returns the exit status (0 all OK, 1 some WARN,
// 2 any FAIL). When a check overran the run's limit the process ends here
// with that status, leaving its thread behind.
int RunSelfCheck(const SelfCheckSetup& setup);
