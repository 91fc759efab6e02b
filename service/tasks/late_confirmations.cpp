#include "service/tasks/late_confirmations.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/logger.h"
#include "platform/env.h"
#include "platform/process.h"
#include "service/cloud/cloud_worker.h"
#include "service/journal/database_manager.h"
#include "service/link/cafe_identity.h"
#include "service/tasks/charge_tasks.h"
#include "service/tasks/task_context.h"
#include "service/tasks/task_registry.h"

namespace {

constexpr std::int64_t Seconds(std::chrono::seconds duration) { return duration.count(); }

TaskOrder TaskOrderOf(const UnconfirmedOrder& order) {
  TaskOrder task;
  task.sn = order.sn;
  task.command = order.command;
  task.som = order.som;
  task.card = order.card;
  return task;
}

}  // namespace

LateConfirmations::LateConfirmations(const TaskContext& context, std::chrono::minutes maxDelay,
                                     platform::Env& env)
    : mContext(context),
      mMaxDelay(std::max(maxDelay, kFirstDelay)),
      mRetries(maxDelay.count() > 0),
      mEnv(env),
      mSignal(env) {}

LateConfirmations::~LateConfirmations() { stop(); }

void LateConfirmations::start() {
  mSignal.reset();
  mThread = std::thread([this] { loop(); });
}

void LateConfirmations::stop() {
  mSignal.stop();
  if (mThread.joinable()) mThread.join();
}

std::size_t LateConfirmations::attemptsRunning() {
  std::lock_guard<std::mutex> hold(mLock);
  return mRunning;
}

std::int64_t LateConfirmations::nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(mEnv.wallNow().time_since_epoch()).count();
}

std::chrono::seconds LateConfirmations::backOff(int attempt) const {
  // 2, 4, 8 ... minutes; the doubling stops once past the longest gap.
  const std::chrono::minutes doubled(std::int64_t{1} << std::min(attempt, 20));
  return std::min<std::chrono::seconds>(doubled, mMaxDelay);
}

void LateConfirmations::loop() {
  platform::NameThisThread("kq-reconfirm");
  for (;;) {
    const std::chrono::milliseconds wait = pass();
    if (mSignal.waitFor(wait) == WorkerSignal::Wait::Stopped) return;
  }
}

std::chrono::milliseconds LateConfirmations::pass() {
  const std::int64_t now = nowSeconds();
  std::vector<UnconfirmedOrder> orders;
  if (mContext.journal->unconfirmedOrders(now - Seconds(kWithin), &orders) != 0) {
    if (!mReadFailed) LogMessage(Error, "late confirmations cannot read the journal, tried again later.");
    mReadFailed = true;
    return kScanPeriod;
  }
  mReadFailed = false;
  // The cafe's identity arrives with the link; without it the cloud refuses.
  const std::string nid = mContext.identity->nid();
  const std::string token = mContext.identity->token();
  std::vector<DueAttempt> due;
  std::chrono::milliseconds wait = kScanPeriod;
  {
    std::lock_guard<std::mutex> hold(mLock);
    follow(orders);
    if (nid.empty()) return kScanPeriod;
    wait = takeDue(now, &due);
  }
  // Posted without the lock: a worker that cannot start a thread runs the
  // attempt here at once, and the attempt takes the lock.
  for (const DueAttempt& one : due) post(one, nid, token);
  return wait;
}

void LateConfirmations::follow(const std::vector<UnconfirmedOrder>& orders) {
  std::map<std::string, Entry> following;
  for (const UnconfirmedOrder& order : orders) {
    auto known = mEntries.find(order.sn);
    if (known != mEntries.end()) {
      following.emplace(order.sn, std::move(known->second));
      mEntries.erase(known);
      continue;
    }
    // Its task still runs: the order is its own until it has answered. No
    // task can start for it later (its serial number is refused), and one
    // that ended since the reading above has ended for good: at worst this
    // repeats a confirmation that just succeeded, which the cloud takes as
    // the same one.
    if (mContext.registry->contains(order.sn)) continue;
    Entry entry;
    entry.order = order;
    entry.due = order.updated + Seconds(kFirstDelay);
    entry.exhausted = entry.due > order.created + Seconds(kWithin);
    if (FindChargeKind(order.command) == nullptr) {
      LogMessage(Warning, "order {} of command {} cannot be confirmed late.", order.sn, order.command);
      entry.exhausted = true;
    }
    following.emplace(order.sn, std::move(entry));
  }
  // What left state 1 or its 24 h is forgotten, unless an attempt still runs.
  for (auto& [sn, entry] : mEntries) {
    if (entry.running) following.emplace(sn, std::move(entry));
  }
  mEntries.swap(following);
}

std::chrono::milliseconds LateConfirmations::takeDue(std::int64_t now,
                                                     std::vector<DueAttempt>* taken) {
  std::vector<Entry*> due;
  std::int64_t next = now + Seconds(kScanPeriod);
  for (auto& [sn, entry] : mEntries) {
    if (entry.running || entry.exhausted || entry.settled) continue;
    if (entry.due <= now) {
      due.push_back(&entry);
    } else {
      next = std::min(next, entry.due);
    }
  }
  std::sort(due.begin(), due.end(), [](const Entry* a, const Entry* b) { return a->due < b->due; });
  for (Entry* entry : due) {
    // The rest waits for a running attempt to end, which wakes the loop.
    if (mRunning >= kMaxRunning) return kScanPeriod;
    entry->running = true;
    ++mRunning;
    taken->push_back({entry->order, entry->attempts + 1});
  }
  // At least a second, so that a clock set back cannot make the loop spin.
  return std::max<std::chrono::milliseconds>(std::chrono::seconds(next - now), std::chrono::seconds(1));
}

void LateConfirmations::post(const DueAttempt& due, const std::string& nid,
                             const std::string& token) {
  mContext.cloudWorker->post(
      [this, order = due.order, number = due.number, nid, token] {
        attempt(order, number, nid, token);
      },
      fmt::format("order {} late confirmation", due.order.sn));
}

void LateConfirmations::attempt(const UnconfirmedOrder& order, int number, const std::string& nid,
                                const std::string& token) {
  const ChargeKind& kind = *FindChargeKind(order.command);
  const CloudConfirmation confirmation =
      kind.confirmation.quietly(*mContext.cloud, TaskOrderOf(order), nid, token);
  if (confirmation.confirmed) mContext.journal->updateOrderState(order.sn, 2, kind.endings.success);
  {
    std::lock_guard<std::mutex> hold(mLock);
    --mRunning;
    Entry& entry = mEntries[order.sn];
    entry.running = false;
    entry.attempts = number;
    if (confirmation.abandoned) {
      LogMessage(Warning, "order {} late confirmation abandoned at stop, it stays in state 1.", order.sn);
      entry.exhausted = true;
    } else if (confirmation.confirmed) {
      LogMessage(Info, "order {} confirmed late, attempt {}.", order.sn, number);
      // Kept until a reading of the journal no longer lists it: one begun
      // before the update may still do.
      entry.settled = true;
    } else {
      noteFailure(entry, confirmation.number);
    }
  }
  mSignal.wake();
}

void LateConfirmations::noteFailure(Entry& entry, std::int32_t number) {
  const std::chrono::seconds gap = backOff(entry.attempts);
  entry.due = nowSeconds() + gap.count();
  // Switched off, only another "confirm now" tries again: no line promises more.
  entry.exhausted = !mRetries || entry.due > entry.order.created + Seconds(kWithin);
  if (entry.exhausted) {
    LogMessage(Warning, "order {} late confirmation attempt {} failed:{}, no more attempts.",
               entry.order.sn, entry.attempts, number);
  } else {
    LogMessage(Warning, "order {} late confirmation attempt {} failed:{}, next in {} min.",
               entry.order.sn, entry.attempts, number,
               std::chrono::duration_cast<std::chrono::minutes>(gap).count());
  }
}

LateConfirmationState LateConfirmations::stateOf(const UnconfirmedOrder& order) {
  std::lock_guard<std::mutex> hold(mLock);
  LateConfirmationState state;
  const auto known = mEntries.find(order.sn);
  if (known == mEntries.end()) {
    const std::int64_t due = order.updated + Seconds(kFirstDelay);
    if (due <= order.created + Seconds(kWithin)) state.next = due;
    return state;
  }
  const Entry& entry = known->second;
  state.attempts = entry.attempts;
  if (!entry.running && !entry.exhausted && !entry.settled) state.next = entry.due;
  return state;
}

ConfirmStart LateConfirmations::confirmNow(const UnconfirmedOrder& order) {
  if (FindChargeKind(order.command) == nullptr) return ConfirmStart::kNotConfirmable;
  const std::string nid = mContext.identity->nid();
  const std::string token = mContext.identity->token();
  DueAttempt due;
  {
    std::lock_guard<std::mutex> hold(mLock);
    // As for a late attempt: the order is its task's until it has answered.
    if (mContext.registry->contains(order.sn)) return ConfirmStart::kRunning;
    auto known = mEntries.find(order.sn);
    if (known == mEntries.end()) {
      known = mEntries.emplace(order.sn, Entry()).first;
      known->second.order = order;
    }
    Entry& entry = known->second;
    if (entry.running) return ConfirmStart::kRunning;
    entry.running = true;
    entry.settled = false;
    ++mRunning;
    due = {entry.order, entry.attempts + 1};
  }
  LogMessage(Info, "order {} confirmation asked on the control port, attempt {}.", order.sn,
             due.number);
  post(due, nid, token);
  return ConfirmStart::kQueued;
}
