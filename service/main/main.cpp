// Entry point of kqchadapter64: prepare the process, claim the machine-wide
// instance marker, run the manager until a key press or a stop signal, or
// with --service until the service manager asks for the stop.
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/crash.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/markers.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/service.h"
#include "platform/version_note.h"
#include "service/adapters/charge_adapter.h"
#include "service/check/self_check.h"
#include "service/main/config.h"
#include "service/main/main_loop.h"
#include "service/manager/main_manager.h"

KQ_EMBED_VERSION_NOTE(KQ_VERSION);

namespace {

constexpr char kSeparator[] = "======================================";
constexpr char kInstanceMarkerName[] = "KQ{8C0A3D47-CD33-4316-8A22-A9071F171EDD}";

// The folder of the markers, settled into the settings: the configured one,
// with a Warning when other users could hold or fake the markers in it;
// else run/ beside the program, made when absent and used only while no
// other user can change it. False after an Error line when it must not be
// used.
bool SettleRuntimeFolder() {
  if (!platform::kMarkersInRuntimeFolder) return true;
  if (!g_settings.runtimeDir.empty()) {
    const std::filesystem::path folder = g_settings.runtimeDir;
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) return true;  // the marker says what fails
    const std::string risk = platform::FolderOpenToOthers(folder);
    if (!risk.empty()) {
      LogMessage(Warning,
                 "kqchadapter runtime folder {} {}: other users may hold or fake its markers.",
                 folder.string(), risk);
    }
    return true;
  }
  const std::filesystem::path folder = platform::ProgramDirectory() / kDefaultRuntimeFolderName;
  std::error_code error;
  if (!platform::CreateRuntimeFolder(folder, &error) && error != std::errc::file_exists) {
    LogMessage(Error, "kqchadapter runtime folder {} cannot be made: {}.", folder.string(),
               error.message());
    return false;
  }
  const std::string risk = platform::FolderOpenToOthers(folder);
  if (!risk.empty()) {
    LogMessage(Error, "kqchadapter runtime folder {} {}, refused.", folder.string(), risk);
    return false;
  }
  g_settings.runtimeDir = folder.string();
  return true;
}

// How the main loop learns of the stop, and whom it tells that the start is
// complete: the console, or the service manager.
struct StopSource {
  std::function<bool()> stopRequested;
  std::function<void()> started;
};

int RunService(const StopSource& stop) {
  LogMessage(Info, "{}", kSeparator);
  LogMessage(Info, "kqchadapter start.");
  InstallCrashDumpFilter();
  LoadConfig();
  if (!SettleRuntimeFolder()) return -1;

  platform::InstanceMarker marker;
  switch (marker.acquire(g_settings.runtimeDir, kInstanceMarkerName)) {
    case platform::InstanceMarker::Result::Acquired:
      break;
    case platform::InstanceMarker::Result::NotRegularFile:
      // Planted by someone else, not a running instance: a failed start.
      LogMessage(Error, "kqchadapter instance marker {} is not a regular file, refused.",
                 platform::MarkerName(std::filesystem::path(g_settings.runtimeDir) /
                                      kInstanceMarkerName));
      return -1;
    case platform::InstanceMarker::Result::HeldElsewhere:
    case platform::InstanceMarker::Result::Failed:
      LogMessage(Warning, "kqchadapter duplicate process.");
      return -1;
  }
  MainManager& manager = MainManager::instance();
  if (!manager.start()) {
    LogMessage(Warning, "kqchadapter manager start failed.");
    return -1;
  }
  stop.started();
  RunMainLoop(*platform::Env::Default(), stop.stopRequested);
  manager.stop();
  return 0;
}

// The self-check: the settings read as the start reads them, without a
// log writer, so that nothing of the service's is written.
int RunCheck() {
  LoadConfig();
  SelfCheckSetup setup;
  setup.programDir = platform::ProgramDirectory();
  setup.configFile = setup.programDir / ".." / ".." / "config" / "config.toml";
  setup.chargeConf = setup.programDir / ".." / ".." / "config" / "charge.conf";
  setup.instanceMarkerName = kInstanceMarkerName;
  setup.config = ConfigValues{g_relayIp, g_relayPort, g_settings};
  setup.charge = ReadChargeSettings(setup.chargeConf);
  return RunSelfCheck(setup);
}

// The allocator's arenas the service's threads share. Its threads are many
// (link, SDK, control, the cloud pool) and each arena keeps the memory freed
// in it, so by default the memory grows with the threads and the cores;
// two keep it flat at a cost in lock waits that the command rate does not
// feel.
constexpr int kHeapArenas = 2;

constexpr char kServiceOption[] = "--service";
// The name the installer registers the service under.
constexpr char kServiceName[] = "kqchadapter64";

// The service's whole life with its log, from the first line to the last.
int RunLogged(bool arenasLimited, const StopSource& stop) {
  auto writer = std::make_unique<liblog::CLogger>(platform::ProgramDirectory() / "log",
                                                  platform::Env::Default());
  writer->SetLogName("kqchadapter64");
  Logger logger(std::move(writer));
  g_logger = &logger;
  if (!arenasLimited) LogMessage(Warning, "heap arena limit not set, the allocator keeps its own.");

  const int code = RunService(stop);
  LogMessage(Info, "kqchadapter stop.");
  LogMessage(Info, "{}", kSeparator);
  g_logger = nullptr;
  return code;
}

// Under the service manager there is no console to read keys from nor to
// hear Ctrl+C, logoff and shutdown (a console handler would stop the
// service at every user's logoff): the manager's stop, shutdown and
// pre-shutdown requests stop it instead.
int RunAsService(bool arenasLimited) {
  const platform::ServiceRun run = platform::RunUnderServiceManager(
      kServiceName, [arenasLimited](platform::ServiceControl& control) {
        return RunLogged(arenasLimited, {[&control] { return control.stopRequested(); },
                                         [&control] { control.reportRunning(); }});
      });
  if (!run.ran) std::fprintf(stderr, "kqchadapter64 %s: %s.\n", kServiceOption, run.why.c_str());
  return run.ran ? run.code : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--check") {
    std::setlocale(LC_ALL, "");
    return RunCheck();
  }
  // Before the first thread: an arena, once made, stays.
  const bool arenasLimited = platform::LimitHeapArenas(kHeapArenas);
  std::setlocale(LC_ALL, "");
  if (argc > 1 && std::string_view(argv[1]) == kServiceOption) return RunAsService(arenasLimited);

  platform::Console console;
  return RunLogged(arenasLimited, {[&console] { return console.stopRequested(); }, [] {}});
}
