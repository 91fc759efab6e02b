#include "service/manager/periodic_scheduler.h"

#include "platform/platform.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kHostReportTicks = 30 * kTicksPerSecond;
constexpr std::int64_t kConfigFetchTicks = 600 * kTicksPerSecond;

}  // namespace

PeriodicScheduler::PeriodicScheduler(std::chrono::milliseconds period, Work work,
                                     platform::Env& env)
    : mPeriod(period), mWork(std::move(work)), mEnv(env) {}

PeriodicScheduler::~PeriodicScheduler() { stop(); }

std::int64_t PeriodicScheduler::wallTicksNow() {
  return std::chrono::duration_cast<Ticks>(mEnv.wallNow().time_since_epoch()).count();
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
  const std::int64_t now = wallTicksNow();
  if (now - mLastHostReport > kHostReportTicks) {
    mWork.reportHosts();
    mLastHostReport = now;
  }
  fetchIfDue(now);
}

void PeriodicScheduler::fetchIfDue(std::int64_t now) {
  if (now - mLastConfigFetch <= kConfigFetchTicks || mFetchRunning) return;
  // Stamped before the fetch takes the nid: a new nid after this point sets
  // 0 again and is fetched at the next pass; one before it is in this fetch.
  mLastConfigFetch = now;
  mWork.fetchChargeConfig();
}

void PeriodicScheduler::restartHostReportClock() { mLastHostReport = wallTicksNow(); }

void PeriodicScheduler::onNewNid() {
  mLastConfigFetch = 0;
  restartHostReportClock();
}

bool PeriodicScheduler::tryBeginFetch() { return !mFetchRunning.exchange(true); }

void PeriodicScheduler::endFetch() { mFetchRunning = false; }
