/*
 * Supplies the fixed rows that make one shared task flow behave differently per command: the
 * request sent to billing, the texts used in endings and the cloud confirmation. The task classes
 * at the end add nothing but their row; AbstractTask runs the steps and holds a reference to it,
 * so the rows must be constants that outlive the tasks. FindChargeKind finds the same rows by
 * command text, which lets LateConfirmations repeat a confirmation without a task object.
 */
#include "service/tasks/charge_tasks.h"

#include <json/json.h>

#include <chrono>

namespace {

// Wall-clock time as Unix seconds, the fraction cut off. WriteDeduction calls it while filling the
// request, so "nOrderTime" is the moment of writing, not of the command's arrival.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One commodity item of the order's amount.
void WriteDeduction(const TaskOrder& order, std::uint32_t chargeConfigFlags, Json::Value* data) {
  Json::Value item(Json::objectValue);
  item["nCBType"] = Json::UInt(chargeConfigFlags);
  item["sCommodity"] = "(翠鸮商品卡扣)";
  item["nCommodityCount"] = 1;
  // The whole amount sits in a single item with count 1: an order with som 500 goes out as one
  // item of 500.
  item["nMoney"] = Json::UInt(order.som);
  (*data)["cardNum"] = order.card;
  (*data)["sOrderNum"] = order.sn;
  (*data)["nOrderTime"] = Json::Int64(NowSeconds());
  (*data)["infos"].append(item);
}

// The caller decides where the amount goes. For som 500 and reward 50, WriteTopUp sends money 500
// and award 50, while WriteAward sends money 0 and award 500. The card must already be set from
// the card answer.
void WriteCredit(const TaskOrder& order, std::uint32_t money, std::uint32_t award,
                 Json::Value* data) {
  (*data)["cardNum"] = order.card;
  (*data)["deposit"] = 0;
  (*data)["money"] = Json::UInt(money);
  (*data)["award"] = Json::UInt(award);
  (*data)["sOrderNum"] = order.sn;
  (*data)["allow_ward"] = false;
}

void WriteTopUp(const TaskOrder& order, std::uint32_t, Json::Value* data) {
  WriteCredit(order, order.som, order.reward, data);
}

// The reward is not paid here; it only goes to the reply and the journal.
void WriteAward(const TaskOrder& order, std::uint32_t, Json::Value* data) {
  WriteCredit(order, 0, order.som, data);
}

CloudConfirmation ConfirmPaid(const CloudClient& cloud, const TaskOrder& order,
                              const std::string& nid, const std::string& token) {
  return ConfirmSpend(cloud, order.sn, order.som, order.card, nid, token);
}

// Must pass the same arguments as ConfirmPaid, because it repeats the confirmation of the same
// order.
CloudConfirmation ConfirmPaidQuietly(const CloudClient& cloud, const TaskOrder& order,
                                     const std::string& nid, const std::string& token) {
  return ConfirmSpendQuietly(cloud, order.sn, order.som, order.card, nid, token);
}

// Fills both confirmation slots of kTopUp and kAward, so a log line added here would also appear
// on late repeats.
CloudConfirmation ConfirmCharged(const CloudClient& cloud, const TaskOrder& order,
                                 const std::string& nid, const std::string& token) {
  return ConfirmOrderCharged(cloud, order.sn, order.card, nid, token);
}

// Fields in ChargeKind's order: command; braced card texts; failure line;
// request type and data; failed, unreadable and success texts; confirmation;
// whether its failure text is translated; the confirmation without log lines.
const ChargeKind kDeduction{
    "cspkk", false, "notifyCenterFail ********.",
    2, &WriteDeduction,
    "商品卡扣失败", "卡扣协议解析失败", "(卡扣成功)",
    &ConfirmPaid, true, &ConfirmPaidQuietly,
};
const ChargeKind kTopUp{
    "cwfzc", true, nullptr,
    10, &WriteTopUp,
    "网费直冲失败", "网费直冲协议解析失败", "(充值成功)",
    &ConfirmCharged, false, &ConfirmCharged,
};
const ChargeKind kAward{
    "cwfpj", true, nullptr,
    10, &WriteAward,
    "网费派奖失败", "网费派奖协议解析失败", "(派奖成功)",
    &ConfirmCharged, false, &ConfirmCharged,
};

}  // namespace

const ChargeKind* FindChargeKind(const std::string& command) {
  // A new command needs its row in this list as well as a branch in CommandIntake::createTask.
  // Without the row, LateConfirmations marks its orders as exhausted and does not repeat their
  // confirmation.
  for (const ChargeKind* kind : {&kDeduction, &kTopUp, &kAward}) {
    if (command == kind->command) return kind;
  }
  return nullptr;
}

SpkkTask::SpkkTask(const TaskContext& context, const CommandPayload& payload, const std::string& ip)
    : AbstractTask(context, kDeduction, payload, ip) {}

WfzcTask::WfzcTask(const TaskContext& context, const CommandPayload& payload, const std::string& ip)
    : AbstractTask(context, kTopUp, payload, ip) {}

WfpjTask::WfpjTask(const TaskContext& context, const CommandPayload& payload, const std::string& ip)
    : AbstractTask(context, kAward, payload, ip) {}
