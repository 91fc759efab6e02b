// Order operations per second: the journal against a bare SQLite file with
// the same table, statements (each prepared once and reused) and durability
// (WAL, synchronous=NORMAL), measured side by side. The ratios journal / raw
// are printed after the run. Disk figures and waits: journal_io.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "service/journal/database_manager.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The maintenance thread stays idle during a run.
DatabaseManager::Options NoMaintenance() {
  DatabaseManager::Options options;
  options.syncEvery = options.firstBackup = options.backupEvery = 24h;
  options.backupAfterChanges = 1 << 30;
  return options;
}

// Orders present before the timed loop, so that updates and counts hit rows.
constexpr int kPreloaded = 10000;

constexpr char kCreateOrderTable[] =
    "create table tOrder("
    "sn text not null primary key, cmd text not null default '', host text not null default '', "
    "addr text not null default '', som integer not null default 0, "
    "card text not null default '', state integer not null default 0, "
    "info text not null default '', ctime integer not null default 0, "
    "utime integer not null default 0, award integer not null default 0)";

// A fresh folder for the run, removed with everything written to it.
using ScratchFolder = testing_support::TempDir;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The journal's operations done by hand: statements prepared once, reset
// after each use, no lock. The floor the journal is measured against.
class RawOrders final {
 public:
  RawOrders() {
    sqlite3_open_v2((mFolder.path() / "raw.db").c_str(), &mDb,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(mDb, "pragma journal_mode=wal; pragma synchronous=normal", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(mDb, kCreateOrderTable, nullptr, nullptr, nullptr);
    mAdd = prepare(
        "insert or replace into tOrder(sn, cmd, host, addr, som, card, state, info, ctime, utime, "
        "award) values(?1, ?2, ?3, ?4, ?5, '', 0, '', ?6, ?6, ?7)");
    mState = prepare("update tOrder set state = ?1, info = ?2, utime = ?3 where sn = ?4");
    mCard = prepare("update tOrder set card = ?1, utime = ?2 where sn = ?3");
    mCount = prepare("select count(*) from tOrder where sn = ?1 and state > 0");
  }
  ~RawOrders() {
    for (sqlite3_stmt* statement : {mAdd, mState, mCard, mCount}) sqlite3_finalize(statement);
    sqlite3_close(mDb);
  }
  RawOrders(const RawOrders&) = delete;
  RawOrders& operator=(const RawOrders&) = delete;

  int addOrder(const OrderRecord& order) {
    bindText(mAdd, 1, order.sn);
    bindText(mAdd, 2, order.command);
    bindText(mAdd, 3, order.host);
    bindText(mAdd, 4, order.ip);
    sqlite3_bind_int64(mAdd, 5, order.som);
    sqlite3_bind_int64(mAdd, 6, Now());
    sqlite3_bind_int64(mAdd, 7, order.reward);
    return finish(mAdd);
  }
  int updateOrderState(const std::string& sn, int state, const std::string& info) {
    sqlite3_bind_int(mState, 1, state);
    bindText(mState, 2, info);
    sqlite3_bind_int64(mState, 3, Now());
    bindText(mState, 4, sn);
    return finish(mState);
  }
  int updateOrderCard(const std::string& sn, const std::string& card) {
    bindText(mCard, 1, card);
    sqlite3_bind_int64(mCard, 2, Now());
    bindText(mCard, 3, sn);
    return finish(mCard);
  }
  int countDoneOrders(const std::string& sn) {
    bindText(mCount, 1, sn);
    const int count = sqlite3_step(mCount) == SQLITE_ROW ? sqlite3_column_int(mCount, 0) : -1;
    sqlite3_reset(mCount);
    return count;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(mDb, sql, -1, &statement, nullptr);
    return statement;
  }
  static void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  static int finish(sqlite3_stmt* statement) {
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    return code == SQLITE_DONE ? 0 : -1;
  }

  ScratchFolder mFolder;
  sqlite3* mDb = nullptr;
  sqlite3_stmt* mAdd = nullptr;
  sqlite3_stmt* mState = nullptr;
  sqlite3_stmt* mCard = nullptr;
  sqlite3_stmt* mCount = nullptr;
};

// The journal as the service runs it, in a scratch program folder.
class JournalOrders final {
 public:
  JournalOrders() {
    if (!mJournal.start()) std::fprintf(stderr, "journal start failed\n");
  }

  int addOrder(const OrderRecord& order) { return mJournal.addOrder(order); }
  int updateOrderState(const std::string& sn, int state, const std::string& info) {
    return mJournal.updateOrderState(sn, state, info);
  }
  int updateOrderCard(const std::string& sn, const std::string& card) {
    return mJournal.updateOrderCard(sn, card);
  }
  int countDoneOrders(const std::string& sn) { return mJournal.countDoneOrders(sn); }

 private:
  ScratchFolder mFolder;
  DatabaseManager mJournal{mFolder.path(), NoMaintenance()};
};

OrderRecord SampleOrder(std::string sn) {
  return OrderRecord{1250, 100, "cwfzc", std::move(sn), "PC-021", "192.168.10.21"};
}

// Serial numbers of a fixed width, written into a reused string.
void FormatSn(char prefix, long index, std::string* sn) {
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%c%011ld", prefix, index);
  sn->assign(text, static_cast<std::size_t>(length));
}

// Adds count orders, each given a card and settled, as the tasks leave them.
template <class Store>
bool Fill(Store& store, long count, char prefix) {
  std::string sn;
  for (long i = 0; i < count; ++i) {
    FormatSn(prefix, i, &sn);
    if (store.addOrder(SampleOrder(sn)) != 0 || store.updateOrderCard(sn, "0042001234") != 0 ||
        store.updateOrderState(sn, 2, "top-up done, confirmed") != 0) {
      return false;
    }
  }
  return true;
}

enum class Operation { kAdd, kCard, kState, kCount };

// The inputs of one operation kind, the same for both sides.
class Workload final {
 public:
  explicit Workload(Operation operation) : mOperation(operation), mExisting(kPreloaded) {
    for (int i = 0; i < kPreloaded; ++i) FormatSn('P', i, &mExisting[i]);
  }

  // Runs the operation for serial numbers first .. first + count - 1 and
  // returns the CPU seconds it took; negative when an operation failed.
  template <class Store>
  double timedBatch(Store& store, long first, long count) {
    const std::clock_t start = std::clock();
    for (long index = first; index < first + count; ++index) {
      if (apply(store, index) < 0) return -1;
    }
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  }

 private:
  template <class Store>
  int apply(Store& store, long index) {
    const std::string& sn = mExisting[index % kPreloaded];
    switch (mOperation) {
      case Operation::kAdd:
        FormatSn('N', index, &mOrder.sn);
        return store.addOrder(mOrder);
      case Operation::kCard:
        return store.updateOrderCard(sn, mCard);
      case Operation::kState:
        return store.updateOrderState(sn, 2, mInfo);
      case Operation::kCount:
        return store.countDoneOrders(sn);
    }
    return -1;
  }

  Operation mOperation;
  std::vector<std::string> mExisting;  // preloaded, settled orders
  OrderRecord mOrder = SampleOrder("");
  const std::string mCard = "0042001234";
  const std::string mInfo = "top-up done, confirmed";
};

// Batches of one operation run alternately on the journal and on raw SQLite,
// so that both sides meet the same load of a shared machine; each side is
// timed on its own. One benchmark iteration is one batch on each side.
void OrderOperation(benchmark::State& state, Operation operation) {
  constexpr long kBatch = 200;
  JournalOrders journal;
  RawOrders raw;
  if (!Fill(journal, kPreloaded, 'P') || !Fill(raw, kPreloaded, 'P')) {
    state.SkipWithError("preloading failed");
    return;
  }
  Workload workload(operation);
  double journalSeconds = 0;
  double rawSeconds = 0;
  long first = 0;
  for (auto _ : state) {
    // Alternate which side goes first, so neither always finds warm caches.
    const bool journalFirst = first / kBatch % 2 == 0;
    const double a = journalFirst ? workload.timedBatch(journal, first, kBatch)
                                  : workload.timedBatch(raw, first, kBatch);
    const double b = journalFirst ? workload.timedBatch(raw, first, kBatch)
                                  : workload.timedBatch(journal, first, kBatch);
    if (a < 0 || b < 0) {
      state.SkipWithError("operation failed");
      return;
    }
    journalSeconds += journalFirst ? a : b;
    rawSeconds += journalFirst ? b : a;
    first += kBatch;
  }
  if (journalSeconds <= 0 || rawSeconds <= 0) return;
  state.counters["journal_per_s"] = static_cast<double>(first) / journalSeconds;
  state.counters["raw_per_s"] = static_cast<double>(first) / rawSeconds;
  state.counters["ratio"] = rawSeconds / journalSeconds;
}

const std::pair<const char*, Operation> kOperations[] = {
    {"addOrder", Operation::kAdd},
    {"updateOrderCard", Operation::kCard},
    {"updateOrderState", Operation::kState},
    {"countDoneOrders", Operation::kCount},
};

// Prints the usual table, then the ratios of the order benchmarks (the
// median ones when --benchmark_repetitions is given).
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.counters.count("ratio") == 0) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || run.run_type == Run::RT_Iteration) {
        Figures& figures = mFigures[run.run_name.function_name];
        if (median || !figures.median) {
          figures = {run.counters.at("ratio"), run.counters.at("journal_per_s"),
                     run.counters.at("raw_per_s"), median};
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    std::printf("\njournal / raw SQLite, order operations per CPU second (1.00 = as fast):\n");
    for (const auto& entry : kOperations) {
      const auto found = mFigures.find(std::string("orders/") + entry.first);
      if (found == mFigures.end()) continue;
      const Figures& figures = found->second;
      std::printf("  %-17s %5.2f   (journal %9.0f/s, raw %9.0f/s)\n", entry.first, figures.ratio,
                  figures.journal, figures.raw);
    }
  }

 private:
  struct Figures {
    double ratio = 0;
    double journal = 0;
    double raw = 0;
    bool median = false;
  };
  std::map<std::string, Figures> mFigures;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, operation] : kOperations) {
    benchmark::RegisterBenchmark((std::string("orders/") + name).c_str(), OrderOperation,
                                 operation);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
