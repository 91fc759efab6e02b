#include "service/cloud/cloud_worker.h"

#include <exception>

#include "common/logger.h"
#include "platform/platform.h"
#include "service/cloud/cloud_client.h"

namespace {

std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

CloudWorker::CloudWorker(std::size_t threads, CloudClient* cloud, ThreadStarter startThread)
    : mCloud(cloud),
      mStartThread(startThread ? std::move(startThread) : ThreadStarter(StartThread)),
      mLimit(threads == 0 ? 1 : threads) {}

CloudWorker::~CloudWorker() { stop(); }

void CloudWorker::post(Job job, std::string what) {
  {
    std::unique_lock<std::mutex> hold(mLock);
    if (!mStopping) {
      // Every waiting thread has a job of its own already: one more thread.
      const bool wanted = mJobs.size() >= mIdle && mThreads.size() < mLimit;
      // A thread the system refuses leaves the job to the threads there
      // are; with none at all, the posting thread runs it.
      if (!wanted || addThread() || !mThreads.empty()) {
        mJobs.push_back({std::move(job), std::move(what)});
        mWake.notify_one();
        return;
      }
    }
  }
  runJob(job);
}

bool CloudWorker::addThread() {
  try {
    // Room first: a started thread must never be dropped unjoined.
    mThreads.reserve(mThreads.size() + 1);
    mThreads.push_back(mStartThread([this] { run(); }));
    return true;
  } catch (const std::exception& error) {
    LogMessage(Warning, "cloud thread not started: {}.", error.what());
    return false;
  }
}

void CloudWorker::stop() {
  std::deque<Queued> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(mLock);
    mStopping = true;
    dropped.swap(mJobs);
    threads.swap(mThreads);
  }
  mWake.notify_all();
  // The running jobs end with cancelled answers; their callers tell it.
  if (mCloud) mCloud->cancel();
  for (const Queued& queued : dropped) {
    LogMessage(Warning, "cloud job abandoned at stop: {}.", queued.what);
  }
  dropped.clear();  // may end tasks that held themselves in a job
  for (std::thread& thread : threads) thread.join();
}

void CloudWorker::run() {
  // Told apart from the fixed threads: the pool grows with the load, up to its limit.
  platform::NameThisThread("kq-cloud");
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(mLock);
      ++mIdle;
      mWake.wait(hold, [this] { return mStopping || !mJobs.empty(); });
      --mIdle;
      if (mJobs.empty()) return;  // stopping
      job = std::move(mJobs.front().job);
      mJobs.pop_front();
    }
    runJob(job);
  }
}

void CloudWorker::runJob(const Job& job) {
  try {
    if (job) job();
  } catch (const std::exception& error) {
    LogMessage(Error, "cloud job failed: {}.", error.what());
  } catch (...) {
    LogMessage(Error, "cloud job failed.");
  }
}
