/*
 * Deducts an order's amount through billing, then confirms it to the cloud. execute sends the
 * deduction; the answer comes back through onOperationReply, which either fails the task with 1007
 * or hands confirmAndFinish to confirmCarriedOut. That last step ends in state 2, or in state 1
 * with 1008, which keeps money already taken apart from a deduction that failed.
 */
#include "service/tasks/spkk_task.h"

#include <fmt/format.h>
#include <json/json.h>

#include <chrono>

#include "common/logger.h"

namespace {

constexpr std::int32_t kDeductionTimeoutMs = 5000;
constexpr char kSuccessText[] = "(卡扣成功)";

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SpkkTask::onFailureRecorded() { LogMessage(Info, "notifyCenterFail ********."); }

void SpkkTask::execute() {
  if (!sdkConnected()) return endDisconnected();
  Json::Value item(Json::objectValue);
  item["nCBType"] = Json::UInt(static_cast<std::uint32_t>(mContext.chargeConfigFlags->load()));
  item["sCommodity"] = "(翠鸮商品卡扣)";
  item["nCommodityCount"] = 1;
  // The whole amount is the price of a single item: with a count of 1, an mSom of 500 takes 500.
  item["nMoney"] = Json::UInt(mSom);
  Json::Value data(Json::objectValue);
  data["cardNum"] = mCard;
  data["sOrderNum"] = mSn;
  data["nOrderTime"] = Json::Int64(NowSeconds());
  data["infos"].append(item);
  sendBillingRequest(2, data, false, kDeductionTimeoutMs);
}

void SpkkTask::onOperationReply(std::uint32_t code, const std::string& text) {
  switch (ReadBillingOutcome(code, text)) {
    case BillingOutcome::Failed:
      return failTask(1007, BillingFailureText("商品卡扣失败", code, text));
    // Here and for a refusal 0 is passed in place of the code; only Failed passes the code itself.
    case BillingOutcome::Unreadable:
      return failTask(1007, BillingFailureText("卡扣协议解析失败", 0, text));
    case BillingOutcome::Refused:
      return failTask(1007, BillingFailureText("商品卡扣失败", 0, text));
    case BillingOutcome::Done:
      return confirmCarriedOut(
          [](AbstractTask& task) { static_cast<SpkkTask&>(task).confirmAndFinish(); });
  }
}

CloudConfirmation SpkkTask::confirmSpend() {
  const std::string nid = mContext.nid();
  const std::string token = mContext.token();
  return ConfirmSpend(*mContext.cloud, mSn, mSom, mCard, nid, token);
}

void SpkkTask::confirmAndFinish() {
  const CloudConfirmation confirmation = confirmSpend();
  // Tested first, so that an abandoned exchange is not answered below as a 1008 failure.
  if (confirmation.abandoned) return abandonConfirmation();
  if (!confirmation.confirmed) {
    // Unlike the top-up and the award, this text goes through the code table.
    return finish(1, 1008, translateCodes(fmt::format("(访问中心接口失败:{})", confirmation.number)));
  }
  finish(2, 0, kSuccessText);
}
