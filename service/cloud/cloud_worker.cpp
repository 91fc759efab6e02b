#include "service/cloud/cloud_worker.h"

#include <exception>

#include "common/logger.h"
#include "platform/platform.h"

CloudWorker::CloudWorker(std::size_t threads) : mLimit(threads == 0 ? 1 : threads) {}

CloudWorker::~CloudWorker() { stop(); }

void CloudWorker::post(Job job) {
  {
    std::lock_guard<std::mutex> hold(mLock);
    if (!mStopping) {
      mJobs.push_back(std::move(job));
      // Every waiting thread has a job of its own already: one more thread.
      if (mJobs.size() > mIdle && mThreads.size() < mLimit) {
        mThreads.emplace_back([this] { run(); });
      }
      mWake.notify_one();
      return;
    }
  }
  runJob(job);
}

void CloudWorker::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(mLock);
    mStopping = true;
    threads.swap(mThreads);
  }
  mWake.notify_all();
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
      if (mJobs.empty()) return;  // stopping and nothing left
      job = std::move(mJobs.front());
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
