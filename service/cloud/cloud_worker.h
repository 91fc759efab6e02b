// A small pool of threads that runs cloud jobs (confirmations, fetches) in
// the order they were posted, so that a slow cloud holds up neither the
// billing SDK's callback thread nor the periodic worker. Threads are started
// as jobs need them, up to the limit, so an idle service holds none; they
// are named "kq-cloud".
//
// Threads: post() from any thread, jobs included. stop() and the destructor
// from any thread but a job's. Every posted job runs exactly once: stop()
// runs the queued jobs to completion before it joins, and a job posted after
// stop() runs at once on the posting thread, so a task always answers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CloudWorker final {
 public:
  using Job = std::function<void()>;

  static constexpr std::size_t kDefaultThreads = 4;

  // threads: the most jobs that run at once.
  explicit CloudWorker(std::size_t threads = kDefaultThreads);
  ~CloudWorker();  // stop()
  CloudWorker(const CloudWorker&) = delete;
  CloudWorker& operator=(const CloudWorker&) = delete;

  // Queues job. An exception out of a job is logged at level 4 and dropped.
  void post(Job job);
  // Runs what is queued, then joins the threads. Later calls do nothing.
  void stop();

 private:
  void run();
  static void runJob(const Job& job);

  std::mutex mLock;
  std::condition_variable mWake;
  std::deque<Job> mJobs;
  bool mStopping = false;
  std::size_t mLimit;
  std::size_t mIdle = 0;  // threads waiting for a job
  std::vector<std::thread> mThreads;
};
