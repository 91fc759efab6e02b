// The command side of the service in one place: the registry of running
// tasks, the context handed to them, the intake of forwarded commands and,
// when switched on, the late confirmations. The manager builds it from the
// parts the tasks use and keeps the order of starts and stops.
//
// Threads: the constructor, setLocalIp, start and stop on the owner's
// thread (setLocalIp before the link's thread can bring a command);
// onCommandMessage on the link's I/O thread; tasks() on any thread.
// Nothing here fails: the intake logs or answers what it refuses.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/env.h"
#include "service/tasks/order_confirmer.h"
#include "service/tasks/task_context.h"

class CommandIntake;
class LateConfirmations;
class TaskRegistry;

class CommandPipeline final : public OrderConfirmer {
 public:
  // parts: everything the tasks use but the registry, which this object
  // owns and sets there; each outlives this object, and the cloud worker's
  // jobs, which reach back into it, end before it. reconfirm: the longest
  // gap between late confirmations; zero: none.
  CommandPipeline(TaskContext parts, std::string keyPrefix, std::chrono::minutes reconfirm,
                  platform::Env& env);
  // Stops the late confirmations if the owner has not.
  ~CommandPipeline();
  CommandPipeline(const CommandPipeline&) = delete;
  CommandPipeline& operator=(const CommandPipeline&) = delete;

  // "sender"."ip" of every reply from now on.
  void setLocalIp(std::string localIp);
  // Starts the late confirmations, when switched on; once.
  void start();
  // Ends their thread; the attempts they posted end with the cloud worker,
  // which the owner stops after this.
  void stop();

  // Handles one forwarded command as the link received it.
  void onCommandMessage(const std::string& text);
  TaskRegistry& tasks() { return *mTasks; }

  // The order routes' view of the late confirmations; any thread once
  // started. "Confirm now" works whether they are on or off.
  std::optional<LateConfirmationState> lateConfirmation(const UnconfirmedOrder& order) override;
  ConfirmStart confirmNow(const UnconfirmedOrder& order) override;

 private:
  std::unique_ptr<TaskRegistry> mTasks;
  TaskContext mContext;
  std::unique_ptr<CommandIntake> mIntake;
  // Always there for "confirm now"; its thread runs only when switched on.
  std::unique_ptr<LateConfirmations> mLateConfirmations;
  const std::chrono::minutes mReconfirm;
};
