// Fails the parties around the service program in turns, at random
// moments: the relay restarts or drops the link, the billing server drops
// its connections, answers late or refuses the SDK, the cloud is down,
// slow or answers 500, and the program is killed (at any moment, while a
// payment waits at the billing server, while it writes the journal's
// backup, while a confirmation hangs at a silent cloud, or while another
// program holds the journal's write lock) and started again; the billing
// adapter is restarted ("/change") while a payment waits at the billing
// server, and that order must end as it would have without it. After each
// kill it checks that the journal and its backup, as the kill left them,
// open and pass SQLite's integrity check.
//
// Threads: run() on a thread that outlives the program it starts again (the
// test's main thread), beside the command stream; the
// results are read after run() returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/command_site.h"
#include "tests/soak/soak_record.h"

namespace soak {

enum class Fault {
  kRelayRestart,
  kRelayDrop,
  kBillingDrop,
  kBillingDelay,
  kBillingRefuse,
  kCloudDown,
  kCloudSlow,
  kCloud500,
  kRestartMidPayment,
  kKill,
  kKillMidCommand,
  kKillMidSave,
  kKillConfirmationHangs,
  kKillJournalRefuses,
};
const char* FaultName(Fault fault);

// The program's threads and memory, taken between faults.
struct ProcessSample {
  int lifetime = 0;  // how many starts of the program came before
  bool warmedUp = false;  // taken after every kind of fault had happened once
  Clock::duration at{};  // since the faults began
  std::uintmax_t journalBytes = 0;  // the journal file's size on disk
  testing_support::ProcessFigures figures;
};

// A journal file as a kill left it.
struct JournalCheck {
  bool ok = false;
  std::int64_t orders = 0;
  std::string why;  // when not ok
};

struct KillCheck {
  JournalCheck journal;
  JournalCheck backup;  // ok with no orders when there was no backup yet
};

class FaultInjector final {
 public:
  FaultInjector(testing_support::CommandSite& site, SoakRecord& record, std::uint32_t seed);

  // First every fault but the kills once in turn, then random ones until
  // end; from killsFrom on every other fault is a kill, of each kind in
  // turn. Leaves every party as it was.
  void run(Clock::time_point killsFrom, Clock::time_point end);

  const std::map<Fault, int>& counts() const { return mCounts; }
  const std::vector<ProcessSample>& samples() const { return mSamples; }
  const std::vector<KillCheck>& kills() const { return mKills; }
  int midCommandKills() const { return mMidCommandKills; }
  int midSaveKills() const { return mMidSaveKills; }
  int hangingConfirmationKills() const { return mHangingKills; }
  int refusedJournalKills() const { return mRefusedJournalKills; }
  int midPaymentRestarts() const { return mMidPaymentRestarts; }
  // Orders with a confirmation at the cloud (so billing had carried them
  // out) found in state 0 after a restart; checked after every restart.
  int carriedOutFoundUnsettled() const { return mCarriedOutUnsettled; }
  int restarts() const { return mRestarts; }
  // Parties that did not come back after their fault; empty when all did.
  const std::vector<std::string>& problems() const { return mProblems; }

 private:
  void inject(Fault fault);
  void restartRelay();
  void dropRelay();
  void delayBilling();
  void refuseBilling();
  void cloudDown();
  void cloudReplies(kqsim::CloudReply reply);
  void restartMidPayment();
  void checkEndedAsCarriedOut(const std::string& sn);
  void killAndRestart(bool midCommand);
  void killMidSave();
  void killWhileConfirmationHangs();
  void killWhileJournalRefuses();
  void checkCarriedOutKept();
  void kill();
  void restart();
  void awaitLink(std::size_t linksBefore);
  void sample(bool warmedUp);
  std::chrono::milliseconds between(int fromMs, int toMs);
  void pause(int fromMs, int toMs);

  testing_support::CommandSite& mSite;
  SoakRecord& mRecord;
  std::mt19937 mRandom;
  Clock::time_point mStart;
  int mLifetime = 0;
  std::map<Fault, int> mCounts;
  std::vector<ProcessSample> mSamples;
  std::vector<KillCheck> mKills;
  int mMidCommandKills = 0;
  int mMidSaveKills = 0;
  int mHangingKills = 0;
  int mRefusedJournalKills = 0;
  int mMidPaymentRestarts = 0;
  int mCarriedOutUnsettled = 0;
  int mRestarts = 0;
  std::vector<std::string> mProblems;
};

// Opens a copy of a journal file with whatever the kill left beside it
// (its WAL, a rollback journal) and runs the integrity check on it.
JournalCheck CheckJournalCopy(const std::filesystem::path& file);

}  // namespace soak
