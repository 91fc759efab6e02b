// The three commands, each a row of ChargeKind:
// - "cspkk" (SpkkTask): the order's amount is deducted from the logged-on
//   member's card as one commodity item (request type 2), then the paid
//   order is confirmed to the cloud with its log lines. Its failure endings
//   log "notifyCenterFail ********." and its card texts have no braces.
// - "cwfzc" (WfzcTask): net fee and award credited to the card (type 10).
// - "cwfpj" (WfpjTask): the order's amount paid as award (type 10).
// The last two confirm the charged order and write no log line of their own.
// Threads and failures as for AbstractTask.
#pragma once

#include <string>

#include "service/tasks/abstract_task.h"

// The row of a command: its task is made by make, and work on its order
// after the task ended (a late confirmation) reads the rest; null for any
// other command. Any thread.
const ChargeKind* FindChargeKind(const std::string& command);

class SpkkTask final : public AbstractTask {
 public:
  SpkkTask(const TaskContext& context, const CommandPayload& payload, const std::string& ip);
};

class WfzcTask final : public AbstractTask {
 public:
  WfzcTask(const TaskContext& context, const CommandPayload& payload, const std::string& ip);
};

class WfpjTask final : public AbstractTask {
 public:
  WfpjTask(const TaskContext& context, const CommandPayload& payload, const std::string& ip);
};
