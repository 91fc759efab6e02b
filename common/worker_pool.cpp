/*
 * Runs posted jobs on threads that are started on demand and stay until the pool closes. post()
 * queues a job and may add a thread; work() takes jobs from the front and runs them through
 * runJob(). mLock guards the queue, the thread list, the idle count and the closed flag.
 */
#include "common/worker_pool.h"

#include <exception>

#include "common/logger.h"
#include "platform/process.h"

namespace {

std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

WorkerPool::WorkerPool(std::string name, std::string threadName, std::size_t most,
                       ThreadStarter startThread)
    : mName(std::move(name)),
      mThreadName(std::move(threadName)),
      mMost(most == 0 ? 1 : most),
      mStartThread(startThread ? std::move(startThread) : ThreadStarter(StartThread)) {}

WorkerPool::~WorkerPool() { join(); }

bool WorkerPool::post(Job& job, std::string what) {
  std::lock_guard<std::mutex> hold(mLock);
  if (mClosed) return false;
  // Every waiting thread has a job of its own already: one more thread. A
  // thread the system refuses leaves the job to the threads there are.
  const bool wanted = mJobs.size() >= mIdle && mThreads.size() < mMost;
  // With mMost 2 and one busy thread, 0 >= 0 starts a second; a third job only queues.
  if (wanted && !addThread() && mThreads.empty()) return false;
  mJobs.push_back({std::move(job), std::move(what)});
  mWake.notify_one();
  return true;
}

bool WorkerPool::addThread() {
  try {
    // Room first: a started thread must never be dropped unjoined.
    mThreads.reserve(mThreads.size() + 1);
    // The new thread cannot look at the queue until post() releases mLock.
    mThreads.push_back(mStartThread([this] { work(); }));
    return true;
  } catch (const std::exception& error) {
    LogMessage(Warning, "{} thread not started: {}.", mName, error.what());
    return false;
  }
}

std::deque<WorkerPool::Queued> WorkerPool::close() {
  std::deque<Queued> queued;
  {
    std::lock_guard<std::mutex> hold(mLock);
    mClosed = true;
    queued.swap(mJobs);
  }
  mWake.notify_all();
  return queued;
}

void WorkerPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(mLock);
    mClosed = true;
    // Swapped out so that joining happens without mLock, which work() needs to finish.
    threads.swap(mThreads);
  }
  mWake.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void WorkerPool::work() {
  platform::NameThisThread(mThreadName);
  for (;;) {
    // Declared inside the loop so that a finished job's captures are released before the next
    // wait.
    Job job;
    {
      std::unique_lock<std::mutex> hold(mLock);
      ++mIdle;
      mWake.wait(hold, [this] { return mClosed || !mJobs.empty(); });
      --mIdle;
      if (mJobs.empty()) return;  // closed, and nothing left to run
      job = std::move(mJobs.front().job);
      mJobs.pop_front();
    }
    // Run without mLock, so a job may itself call post().
    runJob(job);
  }
}

void WorkerPool::runJob(const Job& job) const {
  try {
    // An empty job is skipped; calling it would throw std::bad_function_call.
    if (job) job();
  } catch (const std::exception& error) {
    LogMessage(Error, "{} job failed: {}.", mName, error.what());
  } catch (...) {
    LogMessage(Error, "{} job failed.", mName);
  }
}
