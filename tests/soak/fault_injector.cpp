#include "tests/soak/fault_injector.h"

#include <sqlite3.h>

#include <httplib.h>

#include <cstdio>
#include <regex>
#include <system_error>
#include <thread>

#include "tests/support/temp_dir.h"

namespace soak {
namespace {

using namespace std::chrono_literals;

constexpr Fault kEveryFaultButKills[] = {
    Fault::kRelayRestart, Fault::kRelayDrop, Fault::kBillingDrop, Fault::kBillingDelay,
    Fault::kBillingRefuse, Fault::kCloudDown, Fault::kCloudSlow, Fault::kCloud500,
    Fault::kRestartMidPayment,
};

// One text value of a query on db; nothing when it fails (why says why).
std::optional<std::string> QueryText(sqlite3* db, const char* sql, std::string* why) {
  sqlite3_stmt* statement = nullptr;
  std::optional<std::string> value;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement, 0);
    value = text ? reinterpret_cast<const char*>(text) : "";
  } else {
    *why = std::string(sql) + ": " + sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  return value;
}

// The order number of a payment request; empty when it has none.
std::string OrderNumberOf(const std::string& request) {
  static const std::regex number("\"sOrderNum\":\"([^\"]*)\"");
  std::smatch match;
  return std::regex_search(request, match, number) ? match[1].str() : std::string();
}

}  // namespace

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kRelayRestart: return "relay restarted";
    case Fault::kRelayDrop: return "link dropped by the relay";
    case Fault::kBillingDrop: return "billing connections dropped";
    case Fault::kBillingDelay: return "billing answers late";
    case Fault::kBillingRefuse: return "billing refuses the SDK";
    case Fault::kCloudDown: return "cloud down";
    case Fault::kCloudSlow: return "cloud slower than its time-out";
    case Fault::kCloud500: return "cloud answers 500";
    case Fault::kRestartMidPayment: return "billing adapter restarted while a payment waits";
    case Fault::kKill: return "program killed";
    case Fault::kKillMidCommand: return "program killed mid-command";
    case Fault::kKillMidSave: return "program killed while it saves its backup";
    case Fault::kKillConfirmationHangs: return "program killed while a confirmation hangs";
    case Fault::kKillJournalRefuses: return "program killed while the journal refuses writes";
  }
  return "?";
}

JournalCheck CheckJournalCopy(const std::filesystem::path& file) {
  JournalCheck check;
  testing_support::TempDir scratch;
  const std::filesystem::path copy = scratch.path() / file.filename();
  std::error_code error;
  for (const char* suffix : {"", "-wal", "-journal"}) {
    const auto from = std::filesystem::path(file).concat(suffix);
    if (std::filesystem::exists(from, error)) {
      std::filesystem::copy_file(from, std::filesystem::path(copy).concat(suffix), error);
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    check.why = "open: " + std::string(sqlite3_errmsg(db));
  } else if (const auto verdict = QueryText(db, "pragma integrity_check", &check.why)) {
    const auto orders = QueryText(db, "select count(*) from tOrder", &check.why);
    check.ok = *verdict == "ok" && orders.has_value();
    if (orders) check.orders = std::stoll(*orders);
    if (*verdict != "ok") check.why = "integrity_check: " + *verdict;
  }
  sqlite3_close(db);
  return check;
}

FaultInjector::FaultInjector(testing_support::CommandSite& site, SoakRecord& record,
                             std::uint32_t seed)
    : mSite(site), mRecord(record), mRandom(seed) {}

void FaultInjector::run(Clock::time_point killsFrom, Clock::time_point end) {
  mStart = Clock::now();
  for (Fault fault : kEveryFaultButKills) {
    if (Clock::now() >= end) return;
    pause(300, 1500);
    sample(false);
    inject(fault);
  }
  // Once kills are allowed every other fault is one, their kinds in turn,
  // so that a short run sees each kind.
  constexpr Fault kKills[] = {Fault::kKill, Fault::kKillConfirmationHangs, Fault::kKillMidCommand,
                              Fault::kKillJournalRefuses, Fault::kKillMidSave};
  int kills = 0;
  bool killNext = true;
  while (Clock::now() < end) {
    pause(500, 2000);
    sample(true);
    if (Clock::now() >= killsFrom && killNext) {
      inject(kKills[kills++ % std::size(kKills)]);
    } else {
      const int last = static_cast<int>(std::size(kEveryFaultButKills)) - 1;
      inject(kEveryFaultButKills[std::uniform_int_distribution<int>(0, last)(mRandom)]);
    }
    killNext = !killNext;
  }
  sample(true);
}

void FaultInjector::inject(Fault fault) {
  ++mCounts[fault];
  const auto at = std::chrono::duration<double>(Clock::now() - mStart).count();
  std::printf("%7.1f s  %s\n", at, FaultName(fault));
  std::fflush(stdout);
  switch (fault) {
    case Fault::kRelayRestart: return restartRelay();
    case Fault::kRelayDrop: return dropRelay();
    case Fault::kBillingDrop:
      mSite.billing().dropConnections();
      pause(500, 2000);
      if (!testing_support::WaitUntil([&] { return mSite.sdkUp(); }, 30s)) {
        mProblems.push_back("the SDK did not reconnect after a drop");
      }
      return;
    case Fault::kBillingDelay: return delayBilling();
    case Fault::kBillingRefuse: return refuseBilling();
    case Fault::kCloudDown: return cloudDown();
    case Fault::kCloudSlow: {
      kqsim::CloudReply slow = kqsim::CloudReply::answer(200, R"({"status":200})");
      slow.delay = 6s;  // the client gives up after 5 s
      return cloudReplies(slow);
    }
    case Fault::kCloud500: return cloudReplies(kqsim::CloudReply::answer(500, "oops"));
    case Fault::kRestartMidPayment: return restartMidPayment();
    case Fault::kKill: return killAndRestart(false);
    case Fault::kKillMidCommand: return killAndRestart(true);
    case Fault::kKillMidSave: return killMidSave();
    case Fault::kKillConfirmationHangs: return killWhileConfirmationHangs();
    case Fault::kKillJournalRefuses: return killWhileJournalRefuses();
  }
}

void FaultInjector::restartRelay() {
  const std::size_t links = mSite.relay().connectionCount();
  mRecord.disturb();
  mSite.relay().stop();
  pause(200, 2000);
  std::string why;
  if (!mSite.relay().start(&why)) mProblems.push_back("relay restart: " + why);
  awaitLink(links);
}

void FaultInjector::dropRelay() {
  const std::size_t links = mSite.relay().connectionCount();
  mRecord.disturb();
  mSite.relay().dropConnection();
  awaitLink(links);
}

// The program links again on its own; the end of the disturbance is when it did.
void FaultInjector::awaitLink(std::size_t linksBefore) {
  if (!mSite.relay().waitForConnectionCount(linksBefore + 1, 30s)) {
    mProblems.push_back("the link did not come back");
  }
  mRecord.disturb();
}

void FaultInjector::delayBilling() {
  // Sometimes within the SDK's 5 s, sometimes past it.
  const auto late = kqsim::BillingFault::delayed(between(500, 7000));
  std::printf("           by %.1f s\n", static_cast<double>(late.delay.count()) / 1000);
  mSite.billing().setFault(2, late);
  mSite.billing().setFault(10, late);
  pause(1000, 4000);
  mSite.billing().clearFaults();
}

void FaultInjector::refuseBilling() {
  mSite.billing().setRefuseHello(true);
  mSite.billing().dropConnections();
  pause(1000, 3000);
  mSite.billing().setRefuseHello(false);
  if (!testing_support::WaitUntil([&] { return mSite.sdkUp(); }, 30s)) {
    mProblems.push_back("the SDK did not reconnect after refused hellos");
  }
}

void FaultInjector::cloudDown() {
  mSite.cloud().stop();
  pause(1000, 4000);
  std::string why;
  if (!mSite.cloud().start(&why)) mProblems.push_back("cloud restart: " + why);
}

void FaultInjector::cloudReplies(kqsim::CloudReply reply) {
  mSite.cloud().setReply(kqsim::kCloudSpendPath, reply);
  mSite.cloud().setReply(kqsim::kCloudChargedPath, reply);
  pause(1000, 4000);
  mSite.cloud().resetReplies();
}

void FaultInjector::killAndRestart(bool midCommand) {
  if (midCommand) {
    // The payment is carried out at once and answered after the kill.
    mSite.billing().setFault(2, kqsim::BillingFault::delayed(2s));
    mSite.billing().setFault(10, kqsim::BillingFault::delayed(2s));
    const std::size_t from = mSite.billing().requests().size();
    if (mSite.billing().waitForRequest(IsPayment, 10s, from)) ++mMidCommandKills;
  }
  kill();
  mSite.billing().clearFaults();
  restart();
}

// "/change" while billing holds a payment it has carried out: the restart
// waits for billing's answer, so the order is not left failed.
void FaultInjector::restartMidPayment() {
  mSite.billing().setFault(2, kqsim::BillingFault::delayed(2s));
  mSite.billing().setFault(10, kqsim::BillingFault::delayed(2s));
  const std::size_t from = mSite.billing().requests().size();
  const auto payment = mSite.billing().waitForRequest(IsPayment, 10s, from);
  httplib::Client control("127.0.0.1", mSite.tree().httpPort());
  control.set_read_timeout(30, 0);
  const auto changed = control.Get("/change");
  if (!changed || changed->status != 200) mProblems.push_back("\"/change\" was not answered 200");
  mSite.billing().clearFaults();
  if (!testing_support::WaitUntil([&] { return mSite.sdkUp(); }, 30s)) {
    mProblems.push_back("the SDK did not reconnect after a restart");
  }
  mRecord.disturb();
  if (!payment) return;
  ++mMidPaymentRestarts;
  checkEndedAsCarriedOut(OrderNumberOf(payment->text));
}

// An order billing carried out ends settled or awaiting the cloud, never
// failed.
void FaultInjector::checkEndedAsCarriedOut(const std::string& sn) {
  const auto replied = [&] {
    const auto trails = mRecord.trails();
    const auto trail = trails.find(sn);
    return trail != trails.end() && trail->second.replies > 0;
  };
  if (!testing_support::WaitUntil(replied, 15s)) {
    mProblems.push_back("no reply after a restart mid-payment: " + sn);
    return;
  }
  const auto trails = mRecord.trails();
  if (trails.at(sn).carriedOut == 0) return;  // refused by billing: a failure is right
  for (const auto& row : testing_support::ReadJournal(mSite.journalFile())) {
    if (row.sn == sn && row.state == 0) {
      mProblems.push_back("carried out but failed across a restart: " + sn);
    }
  }
}

// A start after a kill copies the whole journal into a new backup file a
// few seconds in: start again, then kill while that file is being written.
void FaultInjector::killMidSave() {
  kill();
  mSite.launchService();
  const auto copy = std::filesystem::path(mSite.backupFile()).concat(".new");
  if (testing_support::WaitUntil([&] { return std::filesystem::exists(copy); }, 15s)) {
    ++mMidSaveKills;
  }
  kill();
  restart();
}

// The cloud takes the confirmations and stays silent: billing has carried
// the orders out, and the kill comes while their confirmations wait.
void FaultInjector::killWhileConfirmationHangs() {
  kqsim::CloudReply silent = kqsim::CloudReply::answer(200, R"({"status":200})");
  silent.delay = 1h;
  mSite.cloud().setReply(kqsim::kCloudSpendPath, silent);
  mSite.cloud().setReply(kqsim::kCloudChargedPath, silent);
  const std::size_t from = mSite.cloud().requestCount();
  const auto confirmation = [](const kqsim::CloudRequestRecord& request) {
    return request.path == kqsim::kCloudSpendPath || request.path == kqsim::kCloudChargedPath;
  };
  if (mSite.cloud().waitForRequest(confirmation, 15s, from)) ++mHangingKills;
  kill();
  mSite.cloud().resetReplies();
  mSite.cloud().releaseDelayed();
  restart();
}

// Another program holds the journal's write lock longer than the service's
// busy wait, so its state updates fail; the kill comes once one has.
void FaultInjector::killWhileJournalRefuses() {
  sqlite3* holder = nullptr;
  // The service may be writing at this moment: wait for its lock like it
  // waits for ours.
  if (sqlite3_open_v2(mSite.journalFile().c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr) !=
          SQLITE_OK ||
      sqlite3_busy_timeout(holder, 10000) != SQLITE_OK ||
      sqlite3_exec(holder, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK) {
    mProblems.push_back(std::string("journal write lock: ") + sqlite3_errmsg(holder));
    sqlite3_close(holder);
    return killAndRestart(false);
  }
  const auto refused = [&] {
    for (const std::string& entry : mSite.tree().logEntries()) {
      if (entry.find("database update order failed[") != std::string::npos) return true;
    }
    return false;
  };
  if (testing_support::WaitUntil(refused, 15s)) ++mRefusedJournalKills;
  kill();
  sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  restart();
}

// Every order whose confirmation reached the cloud was carried out at
// billing: a restart must find it settled, or a resend would run it again.
void FaultInjector::checkCarriedOutKept() {
  const auto trails = mRecord.trails();
  for (const auto& row : testing_support::ReadJournal(mSite.journalFile())) {
    const auto trail = trails.find(row.sn);
    if (row.state != 0 || trail == trails.end() || trail->second.confirmations == 0) continue;
    if (mCarriedOutUnsettled++ < 5) {
      mProblems.push_back("carried out but in state 0 after a restart: " + row.sn);
    }
  }
}

// SIGKILL, then the journal and its backup as the kill left them.
void FaultInjector::kill() {
  mRecord.disturb();
  if (!mSite.killService()) mProblems.push_back("SIGKILL did not end the program");
  KillCheck check;
  check.journal = CheckJournalCopy(mSite.journalFile());
  check.backup = std::filesystem::exists(mSite.backupFile()) ? CheckJournalCopy(mSite.backupFile())
                                                             : JournalCheck{true, 0, ""};
  mKills.push_back(check);
  ++mLifetime;
}

void FaultInjector::restart() {
  std::string why;
  if (mSite.startService(&why)) {
    ++mRestarts;
    checkCarriedOutKept();
  } else {
    mProblems.push_back("restart after a kill: " + why);
  }
  mRecord.disturb();
}

void FaultInjector::sample(bool warmedUp) {
  const int pid = mSite.servicePid();
  if (pid <= 0) return;
  if (const auto figures = testing_support::ReadProcessFigures(pid)) {
    std::error_code unknown;
    const std::uintmax_t journal = std::filesystem::file_size(mSite.journalFile(), unknown);
    mSamples.push_back({mLifetime, warmedUp, Clock::now() - mStart, unknown ? 0 : journal, *figures});
  }
}

std::chrono::milliseconds FaultInjector::between(int fromMs, int toMs) {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(fromMs, toMs)(mRandom));
}

// The run's own pace: faults come at random moments, not on events.
void FaultInjector::pause(int fromMs, int toMs) { std::this_thread::sleep_for(between(fromMs, toMs)); }

}  // namespace soak
