// A journal file as found at start: the input is written as
// config/kqchadapter.db, the journal is started on it, takes one order when
// it started, and is closed; then the folder is cleared for the next run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/journal/database_manager.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kqfuzz::ScratchDir* dir = new kqfuzz::ScratchDir;
  const auto configDir = dir->path() / "config";
  kqfuzz::WriteFile(configDir / "kqchadapter.db", kqfuzz::Text(data, size));
  {
    DatabaseManager::Options options;
    // Nothing periodic within a run: only start and close do their work.
    options.syncEvery = std::chrono::hours(1);
    options.firstBackup = std::chrono::hours(1);
    options.backupEvery = std::chrono::hours(1);
    DatabaseManager journal(dir->path(), options);
    if (journal.start()) {
      journal.countDoneOrders("S1");
      journal.addOrder(OrderRecord{3, 0, "cwfzc", "S2", "PC-01", "10.0.0.9"});
      journal.updateOrderCard("S2", "8801");
      journal.updateOrderState("S2", 2, "done");
      bool found = false;
      journal.hasColumn("tOrder", "award", &found);
      journal.close();
    }
  }
  std::error_code error;
  std::filesystem::remove_all(configDir, error);
  return 0;
}
