// A point that threads pass freely while it is open and wait at while it is
// closed. The benchmark closes one in a receiver's path so that a backlog of
// messages builds up, then opens it and times how fast the backlog drains.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

class Gate final {
 public:
  void close() {
    std::lock_guard<std::mutex> hold(mMutex);
    mOpen.store(false);
  }
  void open() {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mOpen.store(true);
    }
    mChanged.notify_all();
  }
  // One atomic load while open, so the measured path barely notices it.
  void pass() {
    if (mOpen.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> hold(mMutex);
    mChanged.wait(hold, [this] { return mOpen.load(); });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::atomic<bool> mOpen{true};
};

// Keeps a gate closed until release() or the end of the scope, so that an
// error on the way never leaves a thread waiting at it.
class GateHold final {
 public:
  explicit GateHold(Gate& gate) : mGate(gate) { mGate.close(); }
  ~GateHold() { mGate.open(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

  void release() { mGate.open(); }

 private:
  Gate& mGate;
};
