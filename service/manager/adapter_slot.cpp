/*
 * Pairs the billing adapter with the periodic worker that polls it: a restart and stop both end
 * the worker under one lock before they close the adapter.
 */
#include "service/manager/adapter_slot.h"

#include "service/manager/periodic_scheduler.h"

AdapterSlot::AdapterSlot(PeriodicScheduler& periodic)
    : mPeriodic(periodic), mRestart([this] { restartNow(); }) {}

AdapterSlot::~AdapterSlot() = default;

void AdapterSlot::start(AdapterContext context) {
  mAdapter = std::make_unique<ChargeAdapter>(std::move(context));
  mAdapter->start();
}

void AdapterSlot::restart() { mRestart.run(); }

void AdapterSlot::restartNow() {
  std::lock_guard<std::mutex> turn(mTurnLock);
  if (!mAdapter) return;  // not started
  mPeriodic.stop();
  // The same object is closed and started again, so references from adapter() stay valid.
  mAdapter->close();
  mAdapter->start();
  mPeriodic.start();
}

void AdapterSlot::stop() {
  {
    std::lock_guard<std::mutex> turn(mTurnLock);
    mPeriodic.stop();
  }
  if (mAdapter) mAdapter->close();
}
