// The intake of forwarded commands from the link: reads the message, checks
// the command and the serial number, decrypts the protected payload,
// refuses a serial number that is in progress or settled, records the order
// in the journal, registers the task and starts it. Unreadable messages and
// unknown commands are only logged; every other refusal is answered with a
// coded reply through postLinkMessage. The key prefix never reaches the log.
// With an empty key prefix every command is refused with 1003: the key would
// be the MD5 of the client's address alone, which anyone can compute.
//
// Threads: onCommandMessage on the link I/O thread only (one message at a
// time, so the duplicate checks and the registration need no common lock).
// Never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/tasks/task_context.h"

class AbstractTask;
struct CommandPayload;

// Where a refusal goes: the message's command, sn and ip.
struct CommandTarget {
  std::string command;
  std::string sn;
  std::string ip;
};

class CommandIntake final {
 public:
  // context outlives the intake.
  CommandIntake(const TaskContext& context, std::string keyPrefix)
      : mContext(context), mKeyPrefix(std::move(keyPrefix)) {}

  // Handles one link message, the whole text as received.
  void onCommandMessage(const std::string& text);
  // Queues one refusal reply ("som" 0, no "reward"); writes no log line.
  void refuseCommand(std::uint32_t code, const std::string& msg, const CommandTarget& target);
  // A seam for tests: runs between the two duplicate checks (registry, then
  // journal), where a task may end. Set before the first message.
  void setBetweenDuplicateChecks(std::function<void()> hook) { mBetweenChecks = std::move(hook); }

 private:
  struct Message;
  void handle(const Message& message);
  void refuse(std::uint32_t code, const CommandTarget& target);
  void refuseWithoutKey(const CommandTarget& target);
  std::shared_ptr<AbstractTask> createTask(const CommandTarget& target,
                                          const CommandPayload& payload) const;

  const TaskContext& mContext;
  const std::string mKeyPrefix;
  std::function<void()> mBetweenChecks;
};
