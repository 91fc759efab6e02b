// The thread on which the SDK stand-in calls back: work runs in the order it
// was posted, never on the poster's thread, so a callback can never run
// inside the library call that caused it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kqextend {

class CallbackQueue final {
 public:
  CallbackQueue();  // starts the thread
  ~CallbackQueue();
  CallbackQueue(const CallbackQueue&) = delete;
  CallbackQueue& operator=(const CallbackQueue&) = delete;

  // Any thread. Work posted after finish() is dropped.
  void post(std::function<void()> work);
  // Runs everything already posted, then ends the thread and joins it. When
  // called from a callback on this very thread, the thread finishes the
  // queue on its own after the callback returns (it is detached).
  void finish();

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> work;
    bool finishing = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> mShared;
  std::thread mThread;
};

}  // namespace kqextend
