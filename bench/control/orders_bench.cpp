// The order routes at 1M orders, through the real control server and
// journal: the answer time of a page of /orders under each kind of filter
// and of /orders/<sn> (targets: 20 ms), the rows per second of the CSV
// export (target: 100k) with the process's resident memory along it
// (target: growth under 2 MiB), and the longest wait of a command (add and
// update of an order) while the export reads (target: 5 ms).
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/control/control_server.h"
#include "service/control/order_routes.h"
#include "service/journal/database_manager.h"
#include "service/tasks/order_confirmer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kOrders = 1000000;
constexpr std::int64_t kFirst = 1735689600;  // 2025-01-01T00:00:00Z
constexpr int kSpread = 30;                  // seconds between orders: about a year in all

class NoConfirmer final : public OrderConfirmer {
 public:
  std::optional<LateConfirmationState> lateConfirmation(const UnconfirmedOrder&) override {
    return LateConfirmationState{1, kFirst};
  }
  ConfirmStart confirmNow(const UnconfirmedOrder&) override { return ConfirmStart::kRunning; }
};

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) return value;
  }
  return -1;
}

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

std::string Sn(int i) { return "SN" + std::to_string(100000000 + i); }

// A journal as years of a busy cafe leave it: most orders settled, some
// refused by billing, few waiting for the cloud; the award command rare.
bool WriteJournal(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db,
               "create table tOrder(sn text not null primary key, cmd text not null default '', "
               "host text not null default '', addr text not null default '', "
               "som integer not null default 0, card text not null default '', "
               "state integer not null default 0, info text not null default '', "
               "ctime integer not null default 0, utime integer not null default 0, "
               "award integer not null default 0); begin;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "insert into tOrder(sn, cmd, host, addr, som, card, state, info, ctime, utime, award) "
                     "values(?1, ?2, ?3, '192.168.1.20', ?4, ?5, ?6, ?7, ?8, ?8, ?9)",
                     -1, &insert, nullptr);
  std::mt19937 random(7);
  for (int i = 0; i < kOrders; ++i) {
    const int roll = static_cast<int>(random() % 1000);
    const char* command = roll < 20 ? "cwfpj" : (roll < 510 ? "cspkk" : "cwfzc");
    const int state = roll % 100 < 4 ? 0 : (roll % 1000 == 999 ? 1 : 2);
    const std::string host = "PC-" + std::to_string(i % 120);
    const std::string card = std::to_string(880000000 + i % 5000);
    const char* info = state == 2 ? "(充值成功)" : (state == 1 ? "(访问中心接口失败:503)" : "余额不足, \"请充值\"");
    sqlite3_bind_text(insert, 1, Sn(i).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, command, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, host.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 4, 100 + i % 900);
    sqlite3_bind_text(insert, 5, card.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 6, state);
    sqlite3_bind_text(insert, 7, info, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 8, kFirst + static_cast<std::int64_t>(i) * kSpread);
    sqlite3_bind_int(insert, 9, i % 7);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  const bool ok = sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

struct Figures {
  double median = 0;
  double worst = 0;
};

Figures Time(httplib::Client& client, const std::vector<std::string>& paths) {
  std::vector<double> times;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& path : paths) {
      const auto start = Clock::now();
      const auto result = client.Get(path.c_str());
      times.push_back(Milliseconds(Clock::now() - start));
      if (!result || result->status != 200) {
        std::printf("  %s answered %d\n", path.c_str(), result ? result->status : -1);
      }
    }
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back()};
}

// The next cursor of a page, to time the pages after it.
std::string NextOf(httplib::Client& client, const std::string& path) {
  const auto result = client.Get(path.c_str());
  if (!result) return "";
  const std::size_t at = result->body.find("\"next\":\"");
  if (at == std::string::npos) return "";
  const std::size_t end = result->body.find('"', at + 8);
  return result->body.substr(at + 8, end - at - 8);
}

void TimePages(httplib::Client& client) {
  const std::int64_t month = kFirst + 180LL * 86400;
  const struct {
    const char* name;
    std::string path;
  } filters[] = {
      {"no filter", "/orders"},
      {"state=2", "/orders?state=2"},
      {"state=0", "/orders?state=0"},
      {"state=1 (rare)", "/orders?state=1"},
      {"command=cwfpj (rare)", "/orders?command=cwfpj"},
      {"state=0&command=cwfpj (rarest)", "/orders?state=0&command=cwfpj"},
      {"since&until (a month)", "/orders?since=" + std::to_string(month) + "&until=" + std::to_string(month + 30 * 86400)},
      {"state=2&command=cspkk&since", "/orders?state=2&command=cspkk&since=" + std::to_string(month)},
      {"limit=500", "/orders?limit=500"},
  };
  std::printf("a page of /orders at %d orders (median / worst of 3 in ms):\n", kOrders);
  for (const auto& filter : filters) {
    std::vector<std::string> paths = {filter.path};
    const std::string next = NextOf(client, filter.path);
    const char* joiner = filter.path.find('?') == std::string::npos ? "?" : "&";
    if (!next.empty()) paths.push_back(filter.path + joiner + "before=" + next);
    const Figures figures = Time(client, paths);
    std::printf("  %-34s %7.2f / %7.2f\n", filter.name, figures.median, figures.worst);
  }
  std::vector<std::string> ones;
  std::mt19937 random(11);
  for (int i = 0; i < 20; ++i) ones.push_back("/orders/" + Sn(static_cast<int>(random() % kOrders)));
  ones.push_back("/orders/none");
  const Figures one = Time(client, ones);
  std::printf("  %-34s %7.2f / %7.2f\n", "/orders/<sn>", one.median, one.worst);
}

// A command's two journal calls, again and again while stop is false; the
// longest pair in *worst.
void Commands(DatabaseManager& journal, const std::atomic<bool>& stop, double* worst, int* count) {
  for (int i = 0; !stop; ++i) {
    const std::string sn = "BENCH-" + std::to_string(i);
    const auto start = Clock::now();
    journal.addOrder(OrderRecord{100, 0, "cwfzc", sn, "PC-1", "192.168.1.20"});
    journal.updateOrderState(sn, 2, "(充值成功)");
    *worst = std::max(*worst, Milliseconds(Clock::now() - start));
    *count = i + 1;
    std::this_thread::sleep_for(2ms);
  }
}

void TimeExport(httplib::Client& client, DatabaseManager& journal) {
  // One page first, so that what any first answer sets up (the handler
  // thread, the read connection's cache) is there before the measure.
  client.Get("/orders.csv?since=" + std::to_string(kFirst + static_cast<std::int64_t>(kOrders) * kSpread));
  const long before = ResidentKiB();
  long highest = before;
  std::size_t rows = 0;
  std::size_t bytes = 0;
  std::atomic<bool> stop{false};
  double worstCommand = 0;
  int commands = 0;
  std::thread writer([&] { Commands(journal, stop, &worstCommand, &commands); });
  const auto start = Clock::now();
  const auto result = client.Get("/orders.csv", [&](const char* data, std::size_t size) {
    bytes += size;
    rows += static_cast<std::size_t>(std::count(data, data + size, '\n'));
    if (rows % 50000 < 200) highest = std::max(highest, ResidentKiB());
    return true;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  writer.join();
  highest = std::max(highest, ResidentKiB());
  std::printf("CSV export of every order: %s, %zu lines, %.1f MB in %.2f s: %.0f rows/s\n",
              result && result->status == 200 ? "200" : "FAILED", rows, bytes / 1e6, seconds,
              rows / seconds);
  std::printf("  resident memory: %ld KiB before, %ld KiB at most: growth %ld KiB\n", before,
              highest, highest - before);
  std::printf("  %d commands during it, the longest took %.2f ms\n", commands, worstCommand);
}

}  // namespace

int main() {
  testing_support::TempDir folder;
  const auto programDir = folder.path() / "bin";
  auto start = Clock::now();
  if (!WriteJournal(programDir / "config" / "kqchadapter.db")) {
    std::printf("the journal could not be written\n");
    return 1;
  }
  std::printf("journal of %d orders written in %.1f s\n", kOrders,
              std::chrono::duration<double>(Clock::now() - start).count());
  DatabaseManager::Options options;
  options.syncEvery = options.firstBackup = options.backupEvery = 24h;
  options.backupAfterChanges = 1 << 30;
  DatabaseManager journal(programDir, options);
  start = Clock::now();
  if (!journal.start()) return 1;
  std::printf("first start, with its lookup indexes built: %.1f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  ControlOptions control;
  control.port = 0;
  ControlServer server(control);
  NoConfirmer confirmer;
  AddOrderRoutes(server, journal, confirmer);
  if (!server.start()) return 1;
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(300, 0);
  TimePages(client);
  TimeExport(client, journal);
  server.stop();
  journal.close();
  return 0;
}
