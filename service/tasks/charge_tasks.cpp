#include "service/tasks/charge_tasks.h"

#include <json/json.h>

#include <array>

namespace {

// One commodity item of the order's amount.
void WriteDeduction(const TaskOrder& order, const RequestInputs& inputs, Json::Value* data) {
  Json::Value item(Json::objectValue);
  item["nCBType"] = Json::UInt(inputs.chargeConfigFlags);
  item["sCommodity"] = "(翠鸮商品卡扣)";
  item["nCommodityCount"] = 1;
  item["nMoney"] = Json::UInt(order.som);
  (*data)["cardNum"] = order.card;
  (*data)["sOrderNum"] = order.sn;
  (*data)["nOrderTime"] = Json::Int64(inputs.nowSeconds);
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

void WriteTopUp(const TaskOrder& order, const RequestInputs&, Json::Value* data) {
  WriteCredit(order, order.som, order.reward, data);
}

// The reward is not paid here; it only goes to the reply and the journal.
void WriteAward(const TaskOrder& order, const RequestInputs&, Json::Value* data) {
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

template <typename Task>
std::shared_ptr<AbstractTask> Make(const TaskContext& context, const CommandPayload& payload,
                                   const std::string& ip) {
  return std::make_shared<Task>(context, payload, ip);
}

ChargeKind Deduction() {
  ChargeKind kind;
  kind.command = "cspkk";
  kind.make = &Make<SpkkTask>;
  kind.card.braced = false;
  kind.request.type = 2;
  kind.request.write = &WriteDeduction;
  kind.endings.failed = "商品卡扣失败";
  kind.endings.unreadable = "卡扣协议解析失败";
  kind.endings.success = "(卡扣成功)";
  kind.endings.failureLine = "notifyCenterFail ********.";
  kind.confirmation.confirm = &ConfirmPaid;
  kind.confirmation.quietly = &ConfirmPaidQuietly;
  kind.confirmation.translateFailure = true;
  return kind;
}

ChargeKind TopUp() {
  ChargeKind kind;
  kind.command = "cwfzc";
  kind.make = &Make<WfzcTask>;
  kind.card.braced = true;
  kind.request.type = 10;
  kind.request.write = &WriteTopUp;
  kind.endings.failed = "网费直冲失败";
  kind.endings.unreadable = "网费直冲协议解析失败";
  kind.endings.success = "(充值成功)";
  kind.confirmation.confirm = &ConfirmCharged;
  kind.confirmation.quietly = &ConfirmCharged;
  return kind;
}

ChargeKind Award() {
  ChargeKind kind;
  kind.command = "cwfpj";
  kind.make = &Make<WfpjTask>;
  kind.card.braced = true;
  kind.request.type = 10;
  kind.request.write = &WriteAward;
  kind.endings.failed = "网费派奖失败";
  kind.endings.unreadable = "网费派奖协议解析失败";
  kind.endings.success = "(派奖成功)";
  kind.confirmation.confirm = &ConfirmCharged;
  kind.confirmation.quietly = &ConfirmCharged;
  return kind;
}

// The table of the commands, built once on first use.
const std::array<ChargeKind, 3>& Kinds() {
  static const std::array<ChargeKind, 3> kinds = {Deduction(), TopUp(), Award()};
  return kinds;
}

const ChargeKind& KindOf(const char* command) { return *FindChargeKind(command); }

}  // namespace

const ChargeKind* FindChargeKind(const std::string& command) {
  for (const ChargeKind& kind : Kinds()) {
    if (command == kind.command) return &kind;
  }
  return nullptr;
}

SpkkTask::SpkkTask(const TaskContext& context, const CommandPayload& payload, const std::string& ip)
    : AbstractTask(context, KindOf("cspkk"), payload, ip) {}

WfzcTask::WfzcTask(const TaskContext& context, const CommandPayload& payload, const std::string& ip)
    : AbstractTask(context, KindOf("cwfzc"), payload, ip) {}

WfpjTask::WfpjTask(const TaskContext& context, const CommandPayload& payload, const std::string& ip)
    : AbstractTask(context, KindOf("cwfpj"), payload, ip) {}
