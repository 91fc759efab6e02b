/*
 * Keeps the tasks in a map under one reader-writer lock: add and remove hold it alone, contains
 * and size share it.
 */
#include "service/tasks/task_registry.h"

#include <mutex>

bool TaskRegistry::add(std::shared_ptr<AbstractTask> task) {
  std::unique_lock<std::shared_mutex> hold(mTaskLock);
  const std::string key = task->serialNumber();
  // emplace never overwrites, so the task registered first stays when a second add loses.
  return mTasks.emplace(key, std::move(task)).second;
}

bool TaskRegistry::contains(const std::string& serialNumber) {
  std::shared_lock<std::shared_mutex> hold(mTaskLock);
  return mTasks.count(serialNumber) != 0;
}

void TaskRegistry::remove(const std::string& serialNumber) {
  std::unique_lock<std::shared_mutex> hold(mTaskLock);
  mTasks.erase(serialNumber);
}

std::size_t TaskRegistry::size() {
  std::shared_lock<std::shared_mutex> hold(mTaskLock);
  return mTasks.size();
}
