// A pool of threads started as jobs need them, up to a limit, so an idle
// service holds none. Jobs start in the order they were posted; up to the
// limit of them run at once, so they may end in any order.
//
// A job the pool does not take is handed back to the caller, who runs it
// itself: one posted once the pool was closed, or one posted while the
// system refuses a new thread and none of the pool is there to take it
// (one Warning line "<name> thread not started: <reason>.").
//
// Threads: post from any thread, jobs included; close and join from any
// thread but a job's. An exception out of a job is logged at Error
// ("<name> job failed: <what>.") and dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class WorkerPool final {
 public:
  using Job = std::function<void()>;
  // Starts a thread running body; throws (std::system_error) when the
  // system refuses one. Tests replace it to refuse.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // name: in its log lines ("cloud"); threadName: the threads' own name
  // ("kq-cloud"); most: the most jobs that run at once (at least one).
  WorkerPool(std::string name, std::string threadName, std::size_t most,
             ThreadStarter startThread = {});
  ~WorkerPool();  // join()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A queued job and what names it.
  struct Queued {
    Job job;
    std::string what;
  };

  // Queues job and returns true, or returns false with job untouched when
  // the pool does not take it. what names it where close() hands it back.
  bool post(Job& job, std::string what = {});
  // Takes no more jobs and hands back those queued that never started.
  std::deque<Queued> close();
  // Takes no more jobs, lets the threads run what is queued to the end and
  // joins them. Later calls do nothing.
  void join();
  // Runs job as a pool thread would: an exception is logged and dropped.
  void runJob(const Job& job) const;

 private:
  bool addThread();  // under mLock; false when the system refused it
  void work();

  const std::string mName;
  const std::string mThreadName;
  const std::size_t mMost;
  const ThreadStarter mStartThread;
  std::mutex mLock;
  std::condition_variable mWake;
  std::deque<Queued> mJobs;
  std::vector<std::thread> mThreads;
  std::size_t mIdle = 0;  // threads waiting for a job
  bool mClosed = false;
};
