// The intake of forwarded commands from the link: checks, decryption,
// de-duplication against the journal and the running tasks, then a task.
//
// Threads: onCommandMessage runs on the link I/O thread.
#pragma once

#include <string>

class TaskRegistry;

class CommandIntake final {
 public:
  explicit CommandIntake(TaskRegistry& tasks) : mTasks(tasks) {}

  // Handles one command message; refusals are answered over the link.
  void onCommandMessage(const std::string& text);

 private:
  TaskRegistry& mTasks;
};
