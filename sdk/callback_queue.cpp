#include "sdk/callback_queue.h"

#include <utility>

namespace kqextend {

CallbackQueue::CallbackQueue() : mShared(std::make_shared<Shared>()) {
  // The thread holds the shared state itself, so a detached thread never
  // outlives what it uses.
  mThread = std::thread([shared = mShared] { run(shared); });
}

CallbackQueue::~CallbackQueue() { finish(); }

void CallbackQueue::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mShared->lock);
    if (mShared->finishing) return;
    mShared->work.push_back(std::move(work));
  }
  mShared->changed.notify_one();
}

void CallbackQueue::finish() {
  {
    std::lock_guard<std::mutex> lock(mShared->lock);
    mShared->finishing = true;
  }
  mShared->changed.notify_one();
  if (!mThread.joinable()) return;
  if (mThread.get_id() == std::this_thread::get_id()) {
    mThread.detach();
  } else {
    mThread.join();
  }
}

void CallbackQueue::run(const std::shared_ptr<Shared>& shared) {
  std::unique_lock<std::mutex> lock(shared->lock);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->finishing || !shared->work.empty(); });
    if (shared->work.empty()) return;  // finishing and nothing left
    std::function<void()> work = std::move(shared->work.front());
    shared->work.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      // A throwing callback must not end the thread that serves the others.
    }
    lock.lock();
  }
}

}  // namespace kqextend
