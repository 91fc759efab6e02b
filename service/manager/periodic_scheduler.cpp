#include "service/manager/periodic_scheduler.h"

#include "platform/env.h"

namespace {

using HundredNs = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// 30 s make 300,000,000 units. The gap must be exceeded: a pass exactly 30 s after the mark does
// not report, the next one does.
constexpr std::int64_t kHostReportGap = HundredNs(std::chrono::seconds(30)).count();
constexpr std::int64_t kConfigFetchGap = HundredNs(std::chrono::seconds(600)).count();

}  // namespace

PeriodicScheduler::PeriodicScheduler(std::chrono::milliseconds period, Work work,
                                     platform::Env& env)
    : mPeriod(period), mWork(std::move(work)), mEnv(env), mSignal(env) {}

PeriodicScheduler::~PeriodicScheduler() { stop(); }

std::int64_t PeriodicScheduler::wallClockIn100ns() {
  return std::chrono::duration_cast<HundredNs>(mEnv.wallNow().time_since_epoch()).count();
}

void PeriodicScheduler::start() {
  mSignal.reset();
  mThread = std::thread([this] { loop(); });
}

void PeriodicScheduler::stop() {
  mSignal.stop();
  if (mThread.joinable()) mThread.join();
}

void PeriodicScheduler::loop() {
  while (mSignal.waitFor(mPeriod) != WorkerSignal::Wait::Stopped) pass();
}

void PeriodicScheduler::pass() {
  const std::int64_t now = wallClockIn100ns();
  if (now - mLastHostReport > kHostReportGap) {
    mWork.reportHosts();
    mLastHostReport = now;
  }
  fetchIfDue(now);
}

void PeriodicScheduler::fetchIfDue(std::int64_t now) {
  if (now - mLastConfigFetch <= kConfigFetchGap || mFetchRunning) return;
  // Stamped before the fetch takes the nid: a new nid after this point sets
  // 0 again and is fetched at the next pass; one before it is in this fetch.
  mLastConfigFetch = now;
  mWork.fetchChargeConfig();
}

void PeriodicScheduler::restartHostReportClock() { mLastHostReport = wallClockIn100ns(); }

void PeriodicScheduler::onNewNid() {
  mLastConfigFetch = 0;
  restartHostReportClock();
}

// exchange tests and sets in one step, so of two callers at once only one gets true.
bool PeriodicScheduler::tryBeginFetch() { return !mFetchRunning.exchange(true); }

void PeriodicScheduler::endFetch() { mFetchRunning = false; }
