#include "platform/env.h"
#include "platform/socket.h"
#include "platform/unique_owner.h"
#include "service/cloud/request_watch.h"

#include <algorithm>
#include <utility>

RequestWatch::Flight::Flight(RequestWatch& watch) : mWatch(watch) {
  std::lock_guard<std::mutex> guard(mWatch.mLock);
  mWatch.mFlights.insert(this);
}

RequestWatch::Flight::~Flight() {
  std::list<platform::UniqueSocket> held;  // closed after the lock is released
  std::lock_guard<std::mutex> guard(mWatch.mLock);
  mWatch.mFlights.erase(this);
  held.swap(mHeld);
}

void RequestWatch::Flight::hold(platform::SocketHandle socket) {
  platform::UniqueSocket held = platform::HoldSocket(socket);
  std::lock_guard<std::mutex> guard(mWatch.mLock);
  if (mWatch.mCancelled || mExpired || !held.valid()) {
    platform::CutSocket(socket);
    return;
  }
  mHeld.push_back(std::move(held));
}

void RequestWatch::Flight::startExchange() { mWatch.startExchange(*this); }

bool RequestWatch::Flight::expired() const {
  std::lock_guard<std::mutex> guard(mWatch.mLock);
  return mExpired;
}

RequestWatch::RequestWatch(std::chrono::milliseconds exchange, platform::Env& env)
    : mExchange(exchange), mEnv(env) {
  mEnv.watchClock(*this);
}

RequestWatch::~RequestWatch() {
  {
    std::lock_guard<std::mutex> guard(mLock);
    mStopping = true;
  }
  mChanged.notify_all();
  if (mThread.joinable()) mThread.join();
  mEnv.unwatchClock(*this);
}

void RequestWatch::cancel() {
  std::lock_guard<std::mutex> guard(mLock);
  mCancelled = true;
  for (const Flight* flight : mFlights) cut(*flight);
}

std::size_t RequestWatch::sockets() const {
  std::lock_guard<std::mutex> guard(mLock);
  std::size_t count = 0;
  for (const Flight* flight : mFlights) count += flight->mHeld.size();
  return count;
}

void RequestWatch::cut(const Flight& flight) {
  for (const platform::UniqueSocket& held : flight.mHeld) platform::CutSocket(held.get());
}

void RequestWatch::startExchange(Flight& flight) {
  std::lock_guard<std::mutex> guard(mLock);
  if (mCancelled || flight.mExpired) {
    cut(flight);
    return;
  }
  if (flight.mDeadline != Clock::time_point::max()) return;
  flight.mDeadline = mEnv.monotonicNow() + mExchange;
  if (!mThread.joinable()) mThread = std::thread([this] { watch(); });
  mChanged.notify_all();
}

void RequestWatch::watch() {
  std::unique_lock<std::mutex> guard(mLock);
  while (!mStopping) {
    const Clock::time_point next = cutDue();
    // With nothing timed only a new deadline or the stop can matter.
    if (next == Clock::time_point::max()) {
      mChanged.wait(guard);
    } else {
      mEnv.waitUntil(mChanged, guard, next);
    }
  }
}

RequestWatch::Clock::time_point RequestWatch::cutDue() {
  Clock::time_point next = Clock::time_point::max();
  const Clock::time_point now = mEnv.monotonicNow();
  for (Flight* flight : mFlights) {
    if (flight->mExpired) continue;
    if (flight->mDeadline <= now) {
      flight->mExpired = true;
      cut(*flight);
    } else {
      next = std::min(next, flight->mDeadline);
    }
  }
  return next;
}

void RequestWatch::clockMoved() {
  std::lock_guard<std::mutex> guard(mLock);
  mChanged.notify_all();
}
