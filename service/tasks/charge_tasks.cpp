#include "service/tasks/charge_tasks.h"

#include <fmt/format.h>
#include <json/json.h>

#include "service/link/cafe_identity.h"

namespace {

constexpr std::int32_t kChargeTimeoutMs = 5000;

const ChargeKind kTopUp{"网费直冲失败", "网费直冲协议解析失败", "(充值成功)", false};
const ChargeKind kAward{"网费派奖失败", "网费派奖协议解析失败", "(派奖成功)", true};

}  // namespace

WfzcTask::WfzcTask(const TaskContext& context) : ChargeTask(context, kTopUp) {}

WfpjTask::WfpjTask(const TaskContext& context) : ChargeTask(context, kAward) {}

CloudConfirmation confirmOrderCharged(const AbstractTask& task, const CloudClient& cloud,
                                      const std::string& nid, const std::string& token) {
  return ConfirmOrderCharged(cloud, task.serialNumber(), task.card(), nid, token);
}

void ChargeTask::execute() {
  if (!sdkConnected()) return endDisconnected();
  Json::Value data(Json::objectValue);
  data["cardNum"] = mCard;
  data["deposit"] = 0;
  data["money"] = Json::UInt(mKind.amountAsAward ? 0 : mSom);
  data["award"] = Json::UInt(mKind.amountAsAward ? mSom : mReward);
  data["sOrderNum"] = mSn;
  data["allow_ward"] = false;
  sendBillingRequest(10, data, false, kChargeTimeoutMs);
}

void ChargeTask::onOperationReply(std::uint32_t code, const std::string& text) {
  switch (ReadBillingOutcome(code, text)) {
    case BillingOutcome::Failed:
      return failTask(1007, BillingFailureText(mKind.failed, code, text));
    case BillingOutcome::Unreadable:
      return failTask(1007, BillingFailureText(mKind.unreadable, 0, text));
    case BillingOutcome::Refused:
      return failTask(1007, BillingFailureText(mKind.failed, 0, text));
    case BillingOutcome::Done:
      return confirmCarriedOut(
          [](AbstractTask& task) { static_cast<ChargeTask&>(task).confirmAndFinish(); });
  }
}

void ChargeTask::confirmAndFinish() {
  const std::string nid = mContext.identity->nid();
  const std::string token = mContext.identity->token();
  const CloudConfirmation confirmation = confirmOrderCharged(*this, *mContext.cloud, nid, token);
  if (confirmation.abandoned) return abandonConfirmation();
  if (!confirmation.confirmed) {
    // Not translated: the number stays as it is even when it is a billing code.
    return finish(1, 1008, fmt::format("(访问中心接口失败:{})", confirmation.number));
  }
  finish(2, 0, mKind.success);
}
