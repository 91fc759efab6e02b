#include "base/coalesced_run.h"

std::size_t CoalescedRun::callers() {
  std::lock_guard<std::mutex> hold(mLock);
  return mCallers;
}

void CoalescedRun::run() {
  std::unique_lock<std::mutex> hold(mLock);
  ++mCallers;
  // A run under way began before this call: the next one is ours.
  const std::uint64_t mine = mBegun + 1;
  mEnded.wait(hold, [&] { return mDone >= mine || !mRunning; });
  if (mDone >= mine) {
    --mCallers;
    return;
  }
  // Nothing runs and ours has not begun: begin it (it is number `mine`).
  mRunning = true;
  ++mBegun;
  hold.unlock();
  try {
    mWork();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void CoalescedRun::finish() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mDone = mBegun;
    mRunning = false;
    --mCallers;
  }
  mEnded.notify_all();
}
