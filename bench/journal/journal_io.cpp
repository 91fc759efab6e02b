// What the journal costs the disk and its callers at a given size, as the
// service runs it (real clock, real files in a scratch folder beside the
// working directory, so on the disk the service would use):
//   - start-up time (load and page check) and resident memory after it;
//   - bytes written (write_bytes of /proc/self/io, and bytes handed to
//     write calls) in an idle minute, and for 100 changed orders (added,
//     given a card, settled) with their sync and backup;
//   - the worst and the 99th-percentile time of an order operation in a
//     paced stream that runs across full copies and refreshes of the backup;
//   - bytes a start writes (through its first backup pass and sync) when the
//     backup matches the journal as a clean stop left it, and when the files
//     are as a kill left them (the backup then copied in full).
// Usage: journal_io [orders ...] [--idle-seconds=60] [--stream-seconds=20] [--stream-only]
// Defaults: 100000 and 1000000 orders. A bounded program, not a test.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "service/journal/database_manager.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kCreateOrderTable[] =
    "create table tOption(key text not null primary key, value text not null default '');"
    "create table tOrder("
    "sn text not null primary key, cmd text not null default '', host text not null default '', "
    "addr text not null default '', som integer not null default 0, "
    "card text not null default '', state integer not null default 0, "
    "info text not null default '', ctime integer not null default 0, "
    "utime integer not null default 0, award integer not null default 0)";

std::string Sn(char prefix, long index) {
  char text[24];
  std::snprintf(text, sizeof text, "%c%011ld", prefix, index);
  return text;
}

// A journal of settled orders as an earlier version saved it.
bool BuildJournal(const fs::path& file, long orders) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  bool ok = sqlite3_exec(db, kCreateOrderTable, nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "insert into tOrder values(?1, 'cwfzc', 'PC-021', '192.168.10.21', 1250, "
                     "'0042001234', 2, 'top-up done, confirmed', 1700000000, 1700000100, 100)",
                     -1, &insert, nullptr);
  for (long i = 0; ok && i < orders; ++i) {
    const std::string sn = Sn('P', i);
    sqlite3_bind_text(insert, 1, sn.data(), static_cast<int>(sn.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

struct Io {
  std::uint64_t disk = 0;   // write_bytes
  std::uint64_t calls = 0;  // wchar
};

Io ReadIo() {
  const auto counters = platform::ReadIoCounters(0);
  return counters ? Io{counters->writeBytes, counters->writtenChars} : Io{};
}

void PrintIo(const char* what, const Io& before, const Io& after) {
  std::printf("  %-34s %12.3f MB to disk, %12.3f MB to write calls\n", what,
              static_cast<double>(after.disk - before.disk) / 1e6,
              static_cast<double>(after.calls - before.calls) / 1e6);
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) return value;
  }
  return -1;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// True once the backup holds the order sn (read on a connection of its own).
bool BackupHolds(const fs::path& backup, const std::string& sn) {
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(backup.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "select 1 from tOrder where sn = ?1 and state = 2", -1, &query,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(query, 1, sn.data(), static_cast<int>(sn.size()), SQLITE_TRANSIENT);
      found = sqlite3_step(query) == SQLITE_ROW;
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return found;
}

bool ChangeOrders(DatabaseManager& journal, char prefix, long first, long count) {
  for (long i = first; i < first + count; ++i) {
    const std::string sn = Sn(prefix, i);
    if (journal.addOrder(OrderRecord{1250, 100, "cwfzc", sn, "PC-021", "192.168.10.21"}) != 0 ||
        journal.updateOrderCard(sn, "0042001234") != 0 ||
        journal.updateOrderState(sn, 2, "top-up done, confirmed") != 0) {
      return false;
    }
  }
  return true;
}

// Start, idle minute and 100 changed orders, with the service's periods
// except an early first backup and a backup after the 300 changes.
bool MeasureDisk(const fs::path& programDir, long orders, int idleSeconds) {
  const fs::path backup = programDir / "config" / "kqchadapter.backup";
  DatabaseManager::Options options;
  options.firstBackup = 1s;
  options.backupAfterChanges = 300;
  DatabaseManager journal(programDir, options);
  const auto started = Clock::now();
  if (!journal.start()) return false;
  const double startSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("  %-34s %12.3f s, resident %ld KiB\n", "start-up", startSeconds, ResidentKiB());
  const Io beforeCopy = ReadIo();
  if (!WaitFor([&] { return BackupHolds(backup, Sn('P', orders - 1)); }, 600s)) return false;
  PrintIo("first full backup copy", beforeCopy, ReadIo());
  std::this_thread::sleep_for(6s);  // past the first sync

  const Io idleStart = ReadIo();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const Io idleEnd = ReadIo();
  const double minutes = idleSeconds / 60.0;
  std::printf("  %-34s %12.3f MB to disk, %12.3f MB to write calls\n", "idle, per minute",
              static_cast<double>(idleEnd.disk - idleStart.disk) / 1e6 / minutes,
              static_cast<double>(idleEnd.calls - idleStart.calls) / 1e6 / minutes);

  const Io changeStart = ReadIo();
  if (!ChangeOrders(journal, 'C', 0, 100)) return false;
  const Io afterOperations = ReadIo();
  if (!WaitFor([&] { return BackupHolds(backup, Sn('C', 99)); }, 60s)) return false;
  std::this_thread::sleep_for(6s);  // past the next sync
  PrintIo("100 changed orders: operations", changeStart, afterOperations);
  PrintIo("  + sync and backup refresh", changeStart, ReadIo());
  journal.close();
  return true;
}

// A start and its first backup pass and sync, on the journal and backup in
// programDir: the bytes written meanwhile.
bool MeasureStart(const fs::path& programDir, const char* what) {
  DatabaseManager::Options options;
  options.syncEvery = 1s;
  options.firstBackup = 1s;
  const Io before = ReadIo();
  DatabaseManager journal(programDir, options);
  if (!journal.start()) return false;
  if (!WaitFor([&] { return journal.status().lastBackup.has_value(); }, 600s)) return false;
  std::this_thread::sleep_for(1500ms);  // past the next sync
  PrintIo(what, before, ReadIo());
  journal.close();
  return true;
}

// The files of the journal in from, copied to the program folder to (made
// afresh) while it is open: what a kill at that moment leaves.
void CopyJournalFiles(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to / "config");
  for (const char* name : {"kqchadapter.db", "kqchadapter.db-wal", "kqchadapter.backup",
                           "kqchadapter.backup.mark"}) {
    if (fs::exists(from / "config" / name)) fs::copy_file(from / "config" / name, to / "config" / name);
  }
}

// The bytes a start writes when the backup is current (after a clean stop),
// and when a kill left the files (the backup copied in full).
bool MeasureStarts(const fs::path& programDir) {
  {
    // A clean stop leaves the backup matching the journal.
    DatabaseManager journal(programDir);
    if (!journal.start()) return false;
    journal.close();
  }
  if (!MeasureStart(programDir, "start, backup current")) return false;
  const fs::path killed = programDir.parent_path() / "killed";
  {
    DatabaseManager journal(programDir);
    if (!journal.start() || !ChangeOrders(journal, 'K', 0, 1)) return false;
    CopyJournalFiles(programDir, killed);
    journal.close();
  }
  return MeasureStart(killed, "start after a kill (full copy)");
}

// A paced stream of operations (add, card, state, count) while the backup
// is copied in full and then refreshed every second; or, as the floor of
// this machine, with the maintenance thread idle.
bool MeasureWaits(const fs::path& programDir, int streamSeconds, bool maintenance) {
  DatabaseManager::Options options;
  options.syncEvery = maintenance ? 200ms : 24h;
  options.firstBackup = maintenance ? 0ms : 24h;
  options.backupEvery = maintenance ? 1s : 24h;
  if (!maintenance) options.backupAfterChanges = 1 << 30;
  // A full copy at start, as after a kill: the backup is not taken as the
  // last stop left it.
  fs::remove(programDir / "config" / "kqchadapter.backup.mark");
  DatabaseManager journal(programDir, options);
  if (!journal.start()) return false;
  std::vector<double> waits;
  const auto end = Clock::now() + std::chrono::seconds(streamSeconds);
  auto next = Clock::now();
  const char prefix = maintenance ? 'W' : 'F';
  for (long i = 0; Clock::now() < end; ++i) {
    const std::string sn = Sn(prefix, i / 4);
    const auto before = Clock::now();
    int result = 0;
    switch (i % 4) {
      case 0: result = journal.addOrder(OrderRecord{1, 2, "cwfzc", sn, "PC-1", "10.0.0.1"}); break;
      case 1: result = journal.countDoneOrders(sn) < 0 ? -1 : 0; break;
      case 2: result = journal.updateOrderCard(sn, "0042001234"); break;
      default: result = journal.updateOrderState(sn, 2, "ok"); break;
    }
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    if (result != 0) return false;
    next += 2ms;  // 500 operations a second
    std::this_thread::sleep_until(next);
  }
  const double longestHold = static_cast<double>(journal.longestMaintenanceHold().count()) / 1e3;
  journal.close();
  std::sort(waits.begin(), waits.end());
  std::printf("  %-34s %12zu operations, p50 %.3f ms, p99 %.3f ms, worst %.3f ms; "
              "longest lock hold of the maintenance %.3f ms\n",
              maintenance ? "stream across syncs and backups" : "stream, maintenance idle",
              waits.size(), waits[waits.size() / 2],
              waits[waits.size() * 99 / 100], waits.back(), longestHold);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  int idleSeconds = 60;
  int streamSeconds = 20;
  bool streamOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--idle-seconds=", 0) == 0) {
      idleSeconds = std::atoi(arg.c_str() + 15);
    } else if (arg.rfind("--stream-seconds=", 0) == 0) {
      streamSeconds = std::atoi(arg.c_str() + 17);
    } else if (arg == "--stream-only") {
      streamOnly = true;
    } else {
      sizes.push_back(std::atol(arg.c_str()));
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  for (long orders : sizes) {
    testing_support::TempDir scratch;
    const fs::path programDir = scratch.path() / "bin";
    fs::create_directories(programDir / "config");
    const fs::path file = programDir / "config" / "kqchadapter.db";
    if (!BuildJournal(file, orders)) return 1;
    std::printf("%ld orders, journal file %.1f MB\n", orders,
                static_cast<double>(fs::file_size(file)) / 1e6);
    if ((!streamOnly && !MeasureDisk(programDir, orders, idleSeconds)) ||
        (!streamOnly && !MeasureStarts(programDir)) ||
        !MeasureWaits(programDir, streamSeconds, false) ||
        !MeasureWaits(programDir, streamSeconds, true)) {
      std::printf("  measurement failed\n");
      return 1;
    }
    std::fflush(stdout);
  }
  return 0;
}
