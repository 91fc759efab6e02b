// Late confirmations (opt-in): the orders that billing carried out and the
// cloud has not confirmed (state 1) are confirmed to the cloud once more, on
// a back-off, so that they reach state 2 without a new command. An order is
// tried 1 minute after its last change (its failed confirmation), then 2, 4,
// 8 ... minutes after each failed attempt, the gap growing up to maxDelay,
// and never later than 24 h after the order was recorded. Each attempt
// writes one log line; success sets state 2 with the command's success text.
// No reply goes out: the command was answered long ago. The cloud is relied
// on to treat a repeated confirmation of a serial number as the same one.
//
// Never two attempts for an order at once: an order whose task still runs
// (its own confirmation may be in flight) is left alone, and an order's next
// attempt falls due only once its last one has ended. At most kMaxRunning
// attempts run at once, so that the confirmations of new commands never
// queue behind a backlog of old ones on the cloud worker.
//
// The attempts run on the cloud worker (on the thread that finds them when
// the worker cannot take them); that thread waits on the Env clock.
// Threads: start and stop on the owner's thread; the rest on any. stop
// ends that thread at once; attempts still queued or running end
// with the cloud worker's stop, which the owner calls after this one (they
// are abandoned, one log line each, and their orders stay in state 1).
// Nothing throws; a journal that cannot be read is logged once and read
// again at the next pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/worker_signal.h"
#include "service/journal/order_record.h"
#include "service/tasks/order_confirmer.h"

namespace platform {
class Env;
}
struct TaskContext;

class LateConfirmations final {
 public:
  static constexpr std::chrono::minutes kFirstDelay{1};
  static constexpr std::chrono::hours kWithin{24};
  // How often the journal is read for orders that newly fell into state 1.
  static constexpr std::chrono::seconds kScanPeriod{60};
  static constexpr std::size_t kMaxRunning = 4;

  // context: the journal, task registry, cloud client, cloud worker (not
  // null) and cafe identity the tasks use; they and env outlive this object.
  // The cloud worker's jobs reach back into it: destroy it only once the
  // worker has stopped. maxDelay: the longest gap, at least 1 minute; zero:
  // switched off, the attempts of "confirm now" only, none repeated.
  LateConfirmations(const TaskContext& context, std::chrono::minutes maxDelay, platform::Env& env);
  ~LateConfirmations();  // stop()
  LateConfirmations(const LateConfirmations&) = delete;
  LateConfirmations& operator=(const LateConfirmations&) = delete;

  // Starts the thread; its first pass comes at once.
  void start();
  void stop();

  // Attempts posted to the cloud worker that have not ended.
  std::size_t attemptsRunning();

  // Where the attempts of a state-1 order stand: the ones made, and when
  // the next falls due (one not yet read from the journal: a minute after
  // its last change, as for every order). Any thread.
  LateConfirmationState stateOf(const UnconfirmedOrder& order);
  // One attempt now, outside the back-off and whether or not the thread
  // runs: refused while the order's task or an attempt of it runs. The
  // attempt counts as the order's next; a failure sets its next due time
  // as any failed attempt does. Any thread.
  ConfirmStart confirmNow(const UnconfirmedOrder& order);

 private:
  struct Entry {
    UnconfirmedOrder order;
    int attempts = 0;      // made so far
    std::int64_t due = 0;  // seconds since 1970
    bool running = false;
    bool exhausted = false;  // no attempt left within kWithin
    bool settled = false;    // confirmed: in state 2 now
  };

  struct DueAttempt {
    UnconfirmedOrder order;
    int number = 0;  // of the order's attempts, from 1
  };

  void loop();
  // Reads the journal, posts what is due; how long to wait for the next pass.
  std::chrono::milliseconds pass();
  // Under mLock: the entries follow the orders now in state 1.
  void follow(const std::vector<UnconfirmedOrder>& orders);
  // Under mLock: marks the due attempts running and adds them to taken;
  // the time of the next one due.
  std::chrono::milliseconds takeDue(std::int64_t now, std::vector<DueAttempt>* taken);
  // Without mLock: the worker may run the attempt on this thread at once.
  void post(const DueAttempt& due, const std::string& nid, const std::string& token);
  // A cloud worker thread, or the posting one.
  void attempt(const UnconfirmedOrder& order, int number, const std::string& nid,
               const std::string& token);
  void noteFailure(Entry& entry, std::int32_t number);
  // The gap after the attempt-th failed attempt.
  std::chrono::seconds backOff(int attempt) const;
  std::int64_t nowSeconds();

  const TaskContext& mContext;
  const std::chrono::minutes mMaxDelay;
  const bool mRetries;  // switched on: a failed attempt is tried again
  platform::Env& mEnv;

  std::mutex mLock;
  std::map<std::string, Entry> mEntries;  // by serial number; guarded by mLock
  std::size_t mRunning = 0;               // guarded by mLock
  bool mReadFailed = false;               // the loop thread's: logged once until a read works
  WorkerSignal mSignal;
  std::thread mThread;
};
