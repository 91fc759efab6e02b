// A small pool of threads that runs cloud jobs (confirmations, fetches), so
// that a slow cloud holds up neither the billing SDK's callback thread nor
// the periodic worker. Jobs start in the order they were posted, but up to
// the limit of them run at once, so they may end in any order. Threads are
// started as jobs need them, up to the limit, so an idle service holds
// none; they are named "kq-cloud".
//
// Threads: post() from any thread, jobs included. stop() and the destructor
// from any thread but a job's.
//
// Every posted job runs at most once, and exactly once unless stop() drops
// it. A job the pool cannot take runs at once on the posting thread, so a
// task always answers: a job posted after stop(), or one posted while the
// system refuses a new thread and none of the pool is there to take it.
//
// stop() is bounded whatever the cloud does: it takes no more jobs into the
// pool, drops the queued ones that never started (one Warning each, naming
// the job), cancels the cloud client so that the running ones end at once
// with cancelled answers, and joins. With the client cancelled, the jobs
// posted later end at once too.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/worker_pool.h"

class CloudClient;

class CloudWorker final {
 public:
  using Job = std::function<void()>;
  using ThreadStarter = WorkerPool::ThreadStarter;

  static constexpr std::size_t kDefaultThreads = 4;

  // threads: the most jobs that run at once. cloud: the client that the
  // jobs use, cancelled by stop(); it must outlive the worker. Without one
  // the running jobs end in their own time.
  explicit CloudWorker(std::size_t threads = kDefaultThreads, CloudClient* cloud = nullptr,
                       ThreadStarter startThread = {});
  ~CloudWorker();  // stop()
  CloudWorker(const CloudWorker&) = delete;
  CloudWorker& operator=(const CloudWorker&) = delete;

  // Queues job; what names it in the log line when stop() drops it ("order
  // SN1 confirmation"). An exception out of a job is logged at level 4 and
  // dropped.
  void post(Job job, std::string what = "cloud request");
  // Drops what is queued, cancels the client and joins the threads. Later
  // calls do nothing.
  void stop();

 private:
  CloudClient* const mCloud;
  WorkerPool mPool;
};
