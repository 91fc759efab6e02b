// The command tasks in progress, by serial number. A serial number stays
// refused while its task is registered.
//
// Threads: any; every operation takes the registry's lock for its own work.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "service/tasks/abstract_task.h"

class TaskRegistry final {
 public:
  // False, adding nothing, when a task holds the serial number already.
  bool add(std::shared_ptr<AbstractTask> task);
  bool contains(const std::string& serialNumber);
  // Drops the task of a serial number; the last step of a task that answered.
  void remove(const std::string& serialNumber);
  std::size_t size();

 private:
  std::shared_mutex mTaskLock;
  std::map<std::string, std::shared_ptr<AbstractTask>> mTasks;  // guarded by mTaskLock
};
