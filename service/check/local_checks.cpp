// What the service keeps on this machine: folders, disk, journal, markers.
#include <fmt/format.h>

#include <system_error>

#include "common/settings.h"
#include "liblog/clogger.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/marker_probe.h"
#include "platform/markers.h"
#include "service/adapters/charge_adapter.h"
#include "service/check/checks.h"
#include "service/journal/journal_file.h"
#include "service/journal/sqlite_handles.h"

namespace {

// The configured folder is used as written; only an empty setting falls back to the default name
// under the program folder.
std::filesystem::path RuntimeFolder(const SelfCheckSetup& setup) {
  const std::string& configured = setup.config.settings.runtimeDir;
  return configured.empty() ? setup.programDir / kDefaultRuntimeFolderName
                            : std::filesystem::path(configured);
}

// A folder the service makes when absent: there, a folder, and no other
// user able to change it; a private one also closed to others (Linux).
CheckLine CheckFolder(const std::string& name, const std::filesystem::path& folder,
                      bool privateFolder) {
  const std::string subject = "folder " + name;
  std::error_code error;
  // symlink_status does not follow links, so a link pointing to a folder is judged as a link and
  // fails the folder test below.
  const auto status = std::filesystem::symlink_status(folder, error);
  if (!std::filesystem::exists(status)) {
    return {Verdict::Ok, subject, folder.string() + " absent, the service makes it"};
  }
  if (!std::filesystem::is_directory(status)) {
    return {Verdict::Fail, subject, folder.string() + " is not a folder"};
  }
  const std::string risk = platform::FolderOpenToOthers(folder);
  if (!risk.empty()) return {Verdict::Warn, subject, folder.string() + " " + risk};
#ifndef _WIN32
  // Only the nine permission bits are compared, and only bits beyond the private mode count. If
  // that mode were 0700, a folder with 0750 would leave 0050 and warn, while a stricter 0500 would
  // leave nothing and pass.
  const auto mode = static_cast<unsigned>(status.permissions()) & 0777u;
  if (privateFolder && (mode & ~platform::kPrivateFolderMode) != 0) {
    return {Verdict::Warn, subject,
            fmt::format("{} mode {:04o}, wider than the {:04o} the service gives it", folder.string(),
                        mode, platform::kPrivateFolderMode)};
  }
#else
  (void)privateFolder;  // Windows folders take the installation's access list
#endif
  return {Verdict::Ok, subject, folder.string()};
}

std::string OrdersByState(const journal::Connection& db) {
  // Gives one row per state, joined as in "orders state 0: 12, state 3: 1". The order by keeps the
  // text stable between runs.
  journal::Statement orders(db.get(), "select state, count(*) from tOrder group by state order by state");
  if (!orders.ready()) return "no order table yet";
  std::string text;
  while (sqlite3_step(orders.get()) == SQLITE_ROW) {
    text += fmt::format("{}state {}: {}", text.empty() ? "" : ", ",
                        sqlite3_column_int64(orders.get(), 0), sqlite3_column_int64(orders.get(), 1));
  }
  return text.empty() ? "no orders" : "orders " + text;
}

}  // namespace

// The program folder is not checked as private, so others may read it, but it still warns when
// they can change it.
CheckLines CheckFolders(const SelfCheckSetup& setup) {
  CheckLines lines{CheckFolder("program", setup.programDir, false),
              CheckFolder("log", setup.programDir / "log", true),
              CheckFolder("dump", setup.programDir / "dump", true),
              CheckFolder("config", setup.programDir / "config", true)};
  if (!platform::kMarkersInRuntimeFolder) {
    lines.push_back({Verdict::Ok, "folder runtime_dir", "not used: the markers are named objects"});
  } else {
    const std::filesystem::path folder = RuntimeFolder(setup);
    CheckLine line = CheckFolder("runtime_dir", folder, false);
    std::error_code error;
    // Replaces the OK that CheckFolder gives an absent folder, but only for a configured path. An
    // absent default folder keeps that OK.
    if (!setup.config.settings.runtimeDir.empty() && !std::filesystem::exists(folder, error)) {
      // The Debian unit's RuntimeDirectory makes it at every start.
      line = {Verdict::Warn, line.subject,
              folder.string() + " absent: the markers need it (a systemd unit makes it at start)"};
    }
    lines.push_back(line);
  }
  // Asked for the program folder because the logs, dumps and configuration checked above lie under
  // it.
  const auto free = platform::Env::Default()->freeDiskSpace(setup.programDir);
  if (!free) {
    lines.push_back({Verdict::Warn, "free disk space", "cannot be read"});
  } else {
    // Both sides are converted to double before dividing, so the fraction survives: 1610612736
    // bytes print as 1.5 GiB.
    const double gib = static_cast<double>(*free) / static_cast<double>(std::uint64_t{1} << 30);
    // Free space exactly at the limit already counts as low.
    const bool low = *free <= liblog::kLowDiskSpace;
    lines.push_back({low ? Verdict::Warn : Verdict::Ok, "free disk space",
                     fmt::format("{:.1f} GiB{}", gib, low ? ": old logs are being pruned" : "")});
  }
  return lines;
}

CheckLines CheckJournal(const SelfCheckSetup& setup) {
  const std::filesystem::path file = journal::JournalFileOf(setup.programDir);
  std::error_code error;
  // Tested before opening, so that a machine where the service has never started reports OK and
  // not a failed open.
  if (!std::filesystem::exists(file, error)) {
    return {{Verdict::Ok, "journal", file.string() + " absent, made at the first start"}};
  }
  // Opened read-only, so the check cannot alter the orders, even while the service is using the
  // file.
  const journal::Connection db = journal::Connection::openReadOnly(file);
  if (!db.isOpen()) {
    // The text comes from the saved open code, since there is no open connection to ask; the later
    // failure asks the connection itself.
    return {{Verdict::Fail, "journal", file.string() + ": " + sqlite3_errstr(db.openCode())}};
  }
  int code = SQLITE_OK;
  const std::string check = db.text("pragma quick_check", &code);
  if (code != SQLITE_OK) {
    return {{Verdict::Fail, "journal", file.string() + ": " + sqlite3_errmsg(db.get())}};
  }
  if (check != "ok") return {{Verdict::Fail, "journal", file.string() + " damaged: " + check}};
  return {{Verdict::Ok, "journal", file.string() + " quick_check ok, " + OrdersByState(db)}};
}

// Probes both markers before judging either, because the verdict on the billing marker depends on
// whether the service runs. A billing marker that is down gives WARN while the service marker is
// held and OK when it is not, since a stopped service has no billing connection to show.
CheckLines CheckMarkers(const SelfCheckSetup& setup) {
  const std::filesystem::path folder = RuntimeFolder(setup);
  const auto instance = platform::ProbeInstanceMarker(folder, setup.instanceMarkerName);
  const auto billing = platform::ProbeConnectionMarker(folder / ChargeAdapter::kMarkerName);
  CheckLines lines;
  const bool running = instance == platform::MarkerState::Held;
  // Only a name taken by something else fails here. Every state other than that and Held is
  // reported as "not running" with OK, so running the check with the service stopped is no fault.
  if (instance == platform::MarkerState::NotRegularFile) {
    lines.push_back({Verdict::Fail, "marker service",
                     "the name is taken by something else: the service refuses to start"});
  } else {
    lines.push_back({Verdict::Ok, "marker service", running ? "running" : "not running"});
  }
  // This failure does not depend on the service running, so it is tested before the up and down
  // cases.
  if (billing == platform::MarkerState::NotRegularFile) {
    lines.push_back({Verdict::Fail, "marker billing", "the name is taken by something else"});
  } else if (billing == platform::MarkerState::Held) {
    lines.push_back({Verdict::Ok, "marker billing", "up"});
  } else {
    lines.push_back({running ? Verdict::Warn : Verdict::Ok, "marker billing",
                     running ? "down while the service runs" : "down"});
  }
  return lines;
}
