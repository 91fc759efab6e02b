#include "service/cloud/cloud_worker.h"

#include <deque>

#include "common/logger.h"
#include "service/cloud/cloud_client.h"

// Told apart from the fixed threads: the pool grows with the load, up to its limit.
CloudWorker::CloudWorker(std::size_t threads, CloudClient* cloud, ThreadStarter startThread)
    : mCloud(cloud), mPool("cloud", "kq-cloud", threads, std::move(startThread)) {}

CloudWorker::~CloudWorker() { stop(); }

void CloudWorker::post(Job job, std::string what) {
  // A job the pool does not take runs here, so a task always answers.
  if (!mPool.post(job, std::move(what))) mPool.runJob(job);
}

void CloudWorker::stop() {
  std::deque<WorkerPool::Queued> dropped = mPool.close();
  // The running jobs end with cancelled answers; their callers tell it.
  if (mCloud) mCloud->cancel();
  for (const WorkerPool::Queued& queued : dropped) {
    LogMessage(Warning, "cloud job abandoned at stop: {}.", queued.what);
  }
  dropped.clear();  // may end tasks that held themselves in a job
  mPool.join();
}
