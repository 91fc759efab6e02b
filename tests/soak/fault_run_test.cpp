// The fault run: the real program carries a steady stream of commands while
// everything around it fails in turns, the program itself killed and started
// again in the second half (fault_injector.h). Afterwards it checks what must
// hold whatever happened, and prints the figures.
//   KQ_SOAK_SECONDS  length of the run (default 90)
//   KQ_SOAK_SEED     random seed (default from the clock; printed either way)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/command_site.h"
#include "tests/soak/fault_injector.h"
#include "tests/soak/soak_record.h"

// GCC names AddressSanitizer with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define KQ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KQ_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(KQ_ADDRESS_SANITIZER)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace soak {
namespace {

using namespace std::chrono_literals;
using testing_support::CommandSite;

constexpr char kSeed[] = R"({
  "computers": [
    {"pcName": "PC-01", "ip": "10.9.0.1", "cardNum": "770001"},
    {"pcName": "PC-02", "ip": "10.9.0.2", "cardNum": "770002"},
    {"pcName": "PC-03", "ip": "10.9.0.3", "cardNum": "770003"},
    {"pcName": "PC-04", "ip": "10.9.0.4", "cardNum": "770004"}
  ],
  "members": [
    {"cardNum": "770001", "balance": 1000000000, "award": 0},
    {"cardNum": "770002", "balance": 1000000000, "award": 0},
    {"cardNum": "770003", "balance": 1000000000, "award": 0},
    {"cardNum": "770004", "balance": 1000000000, "award": 0}
  ]
})";

// Longer than the slowest road: card query 3 s, payment 5 s, cloud 5 s.
constexpr auto kReplyWait = 30s;
// What the program's memory may vary by between two quiet moments once it
// has warmed up (CheckGrowth): its heap is kept in two arenas and handed
// back now and then, so it moves by a few hundred KiB; the rest is room for
// a loaded machine.
constexpr long kResidentSlackKiB = 2048;
// The largest page cache of the journal's connections (the order store's,
// 512 KiB): the caches fill until the journal file has outgrown it.
constexpr std::uintmax_t kJournalCacheBytes = 512 * 1024;
constexpr char kCloudPool[] = "kq-cloud";
constexpr int kCloudPoolLimit = 32;

int EnvNumber(const char* name, int otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : otherwise;
}

// Batches of three commands, each batch waited for before the next: mostly
// new serial numbers, now and then one sent before (as an ordering
// computer sends again when no reply came).
class CommandStream final {
 public:
  CommandStream(CommandSite& site, SoakRecord& record, std::uint32_t seed)
      : mSite(site), mRecord(record), mRandom(seed), mPrefix("S" + std::to_string(seed) + "-") {}

  void run(Clock::time_point end) {
    while (Clock::now() < end) {
      if (mSite.relay().openConnectionCount() == 0) {
        mSite.relay().waitForOpenConnectionCount(1, 5s);
        continue;
      }
      const std::uint64_t epoch = mRecord.epoch();
      SoakRecord::Awaited awaited;
      for (const kqsim::RelayCommand& command : batch()) {
        const bool accepted = mSite.relay().sendCommand(command);
        const int replies = mRecord.noteSend(command.sn, accepted);
        if (accepted) awaited.emplace_back(command.sn, replies);
      }
      if (!mRecord.waitForReplies(awaited, epoch, kReplyWait) && mRecord.epoch() != epoch) {
        mRecord.markDisturbed(awaited);
      }
    }
  }

  kqsim::RelayCommand fresh() {
    static constexpr const char* kEvents[] = {"cspkk", "cwfzc", "cwfpj"};
    kqsim::RelayCommand command;
    command.event = kEvents[number(0, 2)];
    command.sn = mPrefix + std::to_string(mSent.size());
    const int pc = number(1, 4);
    command.ip = "10.9.0." + std::to_string(pc);
    command.host = "PC-0" + std::to_string(pc);
    command.som = static_cast<std::uint32_t>(number(1, 50));
    if (command.event != "cspkk") command.reward = static_cast<std::uint32_t>(number(0, 5));
    mSent.push_back(command);
    return command;
  }

 private:
  std::vector<kqsim::RelayCommand> batch() {
    std::vector<kqsim::RelayCommand> commands;
    while (commands.size() < 3) {
      if (mSent.empty() || number(0, 9) != 0) {
        commands.push_back(fresh());
        continue;
      }
      const kqsim::RelayCommand& again = mSent[number(0, static_cast<int>(mSent.size()) - 1)];
      bool inBatch = false;
      for (const auto& command : commands) inBatch |= command.sn == again.sn;
      if (!inBatch) commands.push_back(again);
    }
    return commands;
  }

  int number(int from, int to) { return std::uniform_int_distribution<int>(from, to)(mRandom); }

  CommandSite& mSite;
  SoakRecord& mRecord;
  std::mt19937 mRandom;
  std::string mPrefix;
  std::vector<kqsim::RelayCommand> mSent;
};

// Serial numbers for which a check fails, the first few shown.
class Offenders final {
 public:
  explicit Offenders(const char* what) : mWhat(what) {}
  void add(const std::string& sn) {
    if (mCount++ < 5) mFirst += " " + sn;
  }
  int count() const { return mCount; }
  std::string describe() const { return std::string(mWhat) + ":" + mFirst; }

 private:
  const char* mWhat;
  int mCount = 0;
  std::string mFirst;
};

void CheckReplies(const std::map<std::string, OrderTrail>& trails, const SoakRecord& record) {
  int accepted = 0, replies = 0, success = 0, lost = 0;
  Offenders missing("sends without a reply while the link stayed up");
  Offenders twice("serial numbers with more replies than sends");
  for (const auto& [sn, trail] : trails) {
    accepted += trail.accepted;
    replies += trail.replies;
    success += trail.successReplies;
    const int unanswered = trail.accepted - trail.replies;
    lost += std::max(0, std::min(unanswered, trail.disturbed));
    if (unanswered > trail.disturbed) missing.add(sn);
    if (trail.replies > trail.accepted) twice.add(sn);
  }
  std::printf(
      "commands: %d sent, %d accepted by the relay, %d replies (%d success), %d lost with the "
      "link, %d missing, %d serial numbers answered twice\n",
      record.sends(), accepted, replies, success, lost, missing.count(), twice.count());
  std::string codes;
  for (const auto& [code, count] : record.repliesByCode()) {
    codes += " " + std::to_string(code) + ":" + std::to_string(count);
  }
  std::printf("replies by code:%s\n", codes.c_str());
  EXPECT_EQ(missing.count(), 0) << missing.describe();
  EXPECT_EQ(twice.count(), 0) << twice.describe();
}

void CheckBilling(const std::map<std::string, OrderTrail>& trails) {
  int executions = 0, carriedOut = 0, duplicates = 0;
  Offenders twice("carried out twice at the billing server");
  Offenders afterSuccess("sent to the billing server after a success reply");
  for (const auto& [sn, trail] : trails) {
    executions += trail.executions;
    carriedOut += trail.carriedOut;
    duplicates += trail.refusedAsDuplicate;
    if (trail.carriedOut > 1) twice.add(sn);
    if (trail.sentAfterSuccess > 0) afterSuccess.add(sn);
  }
  std::printf(
      "billing: %d payment requests, %d carried out, %d refused as duplicates, %d carried out "
      "twice, %d sent after a success reply\n",
      executions, carriedOut, duplicates, twice.count(), afterSuccess.count());
  EXPECT_EQ(twice.count(), 0) << twice.describe();
  EXPECT_EQ(afterSuccess.count(), 0) << afterSuccess.describe();
}

void CheckJournal(const CommandSite& site, const std::map<std::string, OrderTrail>& trails) {
  const JournalCheck file = CheckJournalCopy(site.journalFile());
  EXPECT_TRUE(file.ok) << file.why;
  int states[3] = {0, 0, 0};
  int confirmations = 0, acceptedConfirmations = 0;
  Offenders unconfirmed("settled without the cloud's record");
  Offenders unpaid("settled without being carried out at the billing server");
  for (const auto& row : testing_support::ReadJournal(site.journalFile())) {
    if (row.state >= 0 && row.state <= 2) ++states[row.state];
    if (row.state != 2) continue;
    const auto trail = trails.find(row.sn);
    if (trail == trails.end() || trail->second.acceptedConfirmations == 0) unconfirmed.add(row.sn);
    if (trail == trails.end() || trail->second.carriedOut == 0) unpaid.add(row.sn);
  }
  for (const auto& [sn, trail] : trails) {
    confirmations += trail.confirmations;
    acceptedConfirmations += trail.acceptedConfirmations;
  }
  std::printf(
      "cloud: %d confirmations, %d accepted; journal: %lld orders (state 0: %d, 1: %d, 2: %d), "
      "%d settled without the cloud's record, %d settled without payment\n",
      confirmations, acceptedConfirmations, static_cast<long long>(file.orders), states[0],
      states[1], states[2], unconfirmed.count(), unpaid.count());
  EXPECT_EQ(unconfirmed.count(), 0) << unconfirmed.describe();
  EXPECT_EQ(unpaid.count(), 0) << unpaid.describe();
}

void CheckKills(const FaultInjector& faults) {
  int journals = 0, backups = 0;
  for (const KillCheck& kill : faults.kills()) {
    journals += kill.journal.ok;
    backups += kill.backup.ok;
    EXPECT_TRUE(kill.journal.ok) << "journal after a kill: " << kill.journal.why;
    EXPECT_TRUE(kill.backup.ok) << "backup after a kill: " << kill.backup.why;
  }
  const int kills = static_cast<int>(faults.kills().size());
  std::printf("kills: %d (%d mid-command, %d while saving the backup, %d while a confirmation "
              "hung, %d while the journal refused writes); journal whole after %d, backup whole "
              "after %d, started again after %d; carried-out orders in state 0 after a restart: "
              "%d\n",
              kills, faults.midCommandKills(), faults.midSaveKills(),
              faults.hangingConfirmationKills(), faults.refusedJournalKills(), journals, backups,
              faults.restarts(), faults.carriedOutFoundUnsettled());
  std::printf("billing adapter restarts while a payment waited: %d\n", faults.midPaymentRestarts());
  std::string counts;
  for (const auto& [fault, count] : faults.counts()) {
    counts += std::string(counts.empty() ? "" : ", ") + FaultName(fault) + " " + std::to_string(count);
  }
  std::printf("faults: %s\n", counts.c_str());
  for (const std::string& problem : faults.problems()) ADD_FAILURE() << problem;
}

// The first quiet moment of the first life at which the program had warmed
// up: every fault had come once, the cloud pool (which starts threads as the
// load asks and ends none) was as large as at the end of the first life, and
// the journal had outgrown its page caches. Until then memory grows by those
// bounded amounts; after it, only a leak grows with the work. A run too
// short for all of it gets the first moment with the pool settled, or none.
const ProcessSample* SettledSample(const std::vector<ProcessSample>& samples,
                                   const ProcessSample& last) {
  const int pool = last.figures.threadsNamed(kCloudPool);
  const ProcessSample* poolSettled = nullptr;
  for (const ProcessSample& sample : samples) {
    if (&sample == &last) break;
    if (!sample.warmedUp || sample.figures.threadsNamed(kCloudPool) < pool) continue;
    if (sample.journalBytes >= kJournalCacheBytes) return &sample;
    if (poolSettled == nullptr) poolSettled = &sample;
  }
  return poolSettled;
}

long Seconds(Clock::duration span) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// Threads and memory over the first life of the program (no kills). The
// threads from the first quiet moment after every fault had come once, to
// its last: the cloud pool grows with the load up to its limit, the other
// threads are fixed. The memory from the moment the program had warmed up
// (SettledSample) to the last; in a run whose pool grew to the end, from the
// same moment as the threads.
void CheckGrowth(const FaultInjector& faults) {
  std::vector<ProcessSample> firstLife;
  for (const ProcessSample& sample : faults.samples()) {
    if (sample.lifetime != 0) break;
    firstLife.push_back(sample);
  }
  const ProcessSample* baseline = nullptr;
  for (const ProcessSample& sample : firstLife) {
    if (sample.warmedUp && baseline == nullptr) baseline = &sample;
  }
  if (baseline == nullptr || baseline == &firstLife.back()) {
    std::printf("program: too short a run to compare threads and memory\n");
    return;
  }
  const ProcessSample* last = &firstLife.back();
  const auto fixed = [](const ProcessSample& sample) {
    return sample.figures.threads - sample.figures.threadsNamed(kCloudPool);
  };
  std::printf("program: %d threads and %d in the cloud pool after the first round of faults, "
              "%d and %d at the end of its first life; memory %ld KiB, then %ld KiB\n",
              fixed(*baseline), baseline->figures.threadsNamed(kCloudPool), fixed(*last),
              last->figures.threadsNamed(kCloudPool), baseline->figures.residentKiB,
              last->figures.residentKiB);
  EXPECT_LE(fixed(*last), fixed(*baseline));
  EXPECT_LE(last->figures.threadsNamed(kCloudPool), kCloudPoolLimit);

  const ProcessSample* settled = SettledSample(firstLife, *last);
  if (settled == nullptr) settled = baseline;
  std::printf("program memory from a warmed-up moment (%ld s in: %d cloud threads, journal %ju KiB): "
              "%ld KiB, at the end of its first life (%ld s in): %ld KiB, %+ld KiB\n",
              Seconds(settled->at), settled->figures.threadsNamed(kCloudPool),
              settled->journalBytes / 1024, settled->figures.residentKiB, Seconds(last->at),
              last->figures.residentKiB, last->figures.residentKiB - settled->figures.residentKiB);
  // AddressSanitizer holds freed memory back.
  if (!kAddressSanitizer) {
    EXPECT_LE(last->figures.residentKiB, settled->figures.residentKiB + kResidentSlackKiB);
  }
}

TEST(FaultRun, NothingIsLostOrDoneTwiceWhateverFails) {
  const int seconds = EnvNumber("KQ_SOAK_SECONDS", 90);
  const auto seed = static_cast<std::uint32_t>(
      EnvNumber("KQ_SOAK_SEED", static_cast<int>(Clock::now().time_since_epoch().count() & 0x7fffffff)));
  std::printf("fault run: %d s, KQ_SOAK_SEED=%u\n", seconds, seed);

  SoakRecord record;
  CommandSite site(21013);
  site.onRelayMessage = [&](const std::string& text) { record.noteRelayText(text); };
  site.onBillingRequest = [&](const kqsim::BillingRequestRecord& request,
                              const std::string& outcome) {
    record.noteBillingRequest(request, outcome);
  };
  site.onCloudRequest = [&](const kqsim::CloudRequestRecord& request, int status) {
    record.noteCloudRequest(request, status);
  };
  std::string why;
  ASSERT_TRUE(site.start(kSeed, &why)) << why;

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  FaultInjector faults(site, record, seed);
  CommandStream stream(site, record, seed);
  // The faults on this thread: the program it starts again lives only as
  // long as the thread that started it.
  std::thread commands([&] { stream.run(end); });
  faults.run(start + std::chrono::seconds(seconds) / 2, end);
  commands.join();

  // Everything is back: what is still under way answers, and a new command
  // goes the whole road.
  EXPECT_TRUE(record.waitForQuiet(kReplyWait));
  const kqsim::RelayCommand last = stream.fresh();
  const int replies = record.noteSend(last.sn, site.relay().sendCommand(last));
  EXPECT_TRUE(record.waitForReplies({{last.sn, replies}}, record.epoch(), kReplyWait));
  if (record.trails()[last.sn].successReplies != 1) {
    const auto ended = site.service().waitForExit(0ms);
    if (ended) std::cout << "program ended: " << *ended << "\n";
    ADD_FAILURE() << "no success for a command after the run\n" << site.service().describe();
  }
  ASSERT_TRUE(site.stopService());

  const auto trails = record.trails();
  CheckReplies(trails, record);
  CheckBilling(trails);
  CheckJournal(site, trails);
  CheckKills(faults);
  CheckGrowth(faults);
}

}  // namespace
}  // namespace soak
