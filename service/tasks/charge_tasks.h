// "cwfzc" (net fee and award credited to the logged-on member's card) and
// "cwfpj" (the order's amount paid as award): one top-up request of type 10
// each, then the charged-order confirmation to the cloud. Neither writes a
// log line of its own. Threads and failures as for AbstractTask; the
// confirmation runs on the cloud worker, never on the SDK's callback thread.
#pragma once

#include "service/cloud/order_confirm.h"
#include "service/tasks/abstract_task.h"

// What the two commands differ in.
struct ChargeKind {
  const char* failed;      // "(failed:code|answer)"
  const char* unreadable;  // "(unreadable:0|answer)"
  const char* success;
  bool amountAsAward;  // the order's amount goes to "award" (and "money" is 0)
};

class ChargeTask : public AbstractTask {
 public:
  ChargeTask(const TaskContext& context, const ChargeKind& kind)
      : AbstractTask(context), mKind(kind) {}

  void execute() override;
  void onOperationReply(std::uint32_t code, const std::string& text) override;

 private:
  void confirmAndFinish();

  const ChargeKind& mKind;
};

// The charged-order confirmation of a task's sn and card; no log line.
CloudConfirmation confirmOrderCharged(const AbstractTask& task, const CloudClient& cloud,
                                      const std::string& nid, const std::string& token);

class WfzcTask final : public ChargeTask {
 public:
  explicit WfzcTask(const TaskContext& context);
};

class WfpjTask final : public ChargeTask {
 public:
  explicit WfpjTask(const TaskContext& context);
};
