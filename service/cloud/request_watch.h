// The requests in flight of one cloud client, and the two ways another
// thread ends them: cancel(), for the service's stop, and the exchange cut,
// which ends a request whose exchange (from its first TLS handshake to the
// end of its answer) outlives its time, so that a server sending a byte
// within every read time-out cannot hold the calling thread for as long as
// it likes. Both cut the request's sockets, which makes its waits fail.
//
// Each socket is held by a descriptor of its own from its creation (before
// its connect) to the request's end, so that a cut from another thread
// never reaches a socket that reused the number.
//
// The exchange time runs on the Env's monotonic clock, like every other
// wait of the service: a test's clock drives the cut.
//
// Threads: any, Flight's methods from its request's thread (or the TLS
// library's callbacks on it). A thread of its own, started with the first
// exchange and joined by the destructor, makes the cuts when due. Nothing
// throws but the start of that thread, when the system refuses one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "platform/env.h"
#include "platform/unique_owner.h"

class RequestWatch final : private platform::ClockWatcher {
 public:
  // One request's sockets; the holds go with the object, which the watch
  // outlives.
  class Flight final {
   public:
    explicit Flight(RequestWatch& watch);
    ~Flight();
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;

    // A socket the request just opened. One that comes after cancel() or
    // the cut, or that cannot be held (no descriptor to spare), is cut at
    // once: an attempt nobody could cut may wait out the whole connect
    // time-out.
    void hold(platform::SocketHandle socket);
    // The request's first TLS handshake starts, after its connect: its
    // exchange time starts now (later calls leave it). A cancel() that came
    // between a hold and its connect cut a socket not yet connecting, which
    // the connect then began anyway: such a request is cut again here, now
    // that it runs.
    void startExchange();
    // True when the exchange cut ended the request.
    bool expired() const;

   private:
    friend class RequestWatch;
    using Clock = std::chrono::steady_clock;

    RequestWatch& mWatch;
    std::list<platform::UniqueSocket> mHeld;                   // guarded by mWatch.mLock
    Clock::time_point mDeadline = Clock::time_point::max();  // guarded by mWatch.mLock
    bool mExpired = false;                                    // guarded by mWatch.mLock
  };

  // exchange: each request's time from its first handshake; env outlives
  // the watch.
  RequestWatch(std::chrono::milliseconds exchange, platform::Env& env);
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // Cuts every request in flight and every later one; for good.
  void cancel();
  bool cancelled() const { return mCancelled; }
  // Sockets held by the requests in flight.
  std::size_t sockets() const;

 private:
  using Clock = Flight::Clock;

  static void cut(const Flight& flight);
  void startExchange(Flight& flight);
  // The watch thread: cuts every request whose exchange outlived its time,
  // until the stop.
  void watch();
  // Under mLock: cuts the requests now due; the next deadline of the others.
  Clock::time_point cutDue();
  // Under the lock, so that a watch that read the clock before the move is
  // already waiting when it is notified.
  void clockMoved() override;

  const std::chrono::milliseconds mExchange;
  platform::Env& mEnv;
  mutable std::mutex mLock;
  std::condition_variable mChanged;     // a new deadline, a clock move, or the stop
  std::atomic<bool> mCancelled{false};  // written under mLock
  bool mStopping = false;               // guarded by mLock
  std::set<Flight*> mFlights;           // guarded by mLock
  std::thread mThread;                  // started under mLock
};
