// "cspkk": the order's amount is deducted from the logged-on member's card
// as one commodity item, then the paid order is confirmed to the cloud. Its
// failure endings log "notifyCenterFail ********." and its card texts have
// no braces. Threads and failures as for AbstractTask; the confirmation runs
// on the cloud worker, never on the SDK's callback thread.
#pragma once

#include "service/cloud/order_confirm.h"
#include "service/tasks/abstract_task.h"

class SpkkTask final : public AbstractTask {
 public:
  using AbstractTask::AbstractTask;

  void execute() override;
  void onOperationReply(std::uint32_t code, const std::string& text) override;
  // The paid-order confirmation with its log lines; blocks until the
  // exchange has ended.
  CloudConfirmation confirmSpend();

 protected:
  bool bracedCardTexts() const override { return false; }
  void onFailureRecorded() override;

 private:
  void confirmAndFinish();
};
