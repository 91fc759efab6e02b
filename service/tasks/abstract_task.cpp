#include "service/tasks/abstract_task.h"

#include <fmt/format.h>
#include <json/json.h>

#include <chrono>
#include <exception>

#include "base/json.h"
#include "common/command_history.h"
#include "common/logger.h"
#include "platform/env.h"
#include "service/adapters/billing_sdk.h"
#include "service/cloud/cloud_worker.h"
#include "service/journal/database_manager.h"
#include "service/link/cafe_identity.h"
#include "service/link/envelope.h"
#include "service/link/link_outbox.h"
#include "service/tasks/reply_message.h"
#include "service/tasks/task_registry.h"

// The order is a precedence: translateCodes stops at the first entry whose code it finds, so with
// two codes in a text the earlier entry wins.
const std::array<BillingCodeText, 16> g_codeTable = {{
    {0x10000004, "(参数错误)"},
    {0x1000000E, "(未上机)"},
    {0x10000013, "(余额不足)"},
    {0x1000001F, "(卡号错误)"},
    {0x10000025, "(包间子卡禁止操作)"},
    {0x10000022, "(不允许退款)"},
    {0x1000003A, "(服务端当前模式禁止此类操作)"},
    {0x20000001, "(数据库操作失败)"},
    {0x2000001A, "(接口访问key错误)"},
    {0x2000001B, "(有押金且未上机的不允许退款)"},
    {0x2000001D, "(重复退款)"},
    {0x2000001E, "(重复订单号)"},
    {0x50000000, "(连接失败)"},
    {0x50000001, "(响应超时)"},
    {0x50000002, "(发送失败)"},
    {0x50000003, "(心跳超时)"},
}};

namespace {

// codeText's own list; it differs from g_codeTable on purpose.
constexpr BillingCodeText kCodeTexts[] = {
    {1001, "(计费断开连接)"},
    {0x10000001, "(业务超时)"},
    {0x10000004, "(参数错误)"},
    {0x1000000E, "(用户已下机)"},
    {0x10000013, "(余额不足)"},
    {0x1000001F, "(卡号错误)"},
    {0x10000022, "(禁止退款)"},
    {0x10000025, "(包间子卡禁止操作)"},
    {0x20000001, "(数据库操作失败)"},
    {0x2000001E, "(重复订单号)"},
    {0x50000000, "(内部链接失败)"},
    {0x50000001, "(内部响应超时)"},
    {0x50000002, "(内部请求失败)"},
    {0x50000003, "(内部心跳超时)"},
};

constexpr std::int32_t kCardQueryTimeoutMs = 3000;
constexpr std::int32_t kCommandTimeoutMs = 5000;
constexpr char kDisconnectedText[] = "(计费SDK断开连接)";
// State 1 between billing's success and the end of the cloud confirmation.
constexpr char kAwaitingConfirmText[] = "(计费成功,等待中心确认)";

// JsonCpp's lookup by name takes an object or null, and null yields null again; on other types it
// fails, so this is tested before each lookup.
bool IsObjectOrNull(const Json::Value& value) { return value.isObject() || value.isNull(); }

// "data"."error" of an SDK answer; false when the text or a read fails.
bool ReadError(const Json::Value& root, std::int32_t* error) {
  if (!IsObjectOrNull(root)) return false;
  const Json::Value& data = root["data"];
  if (!IsObjectOrNull(data)) return false;
  const Json::Value& value = data["error"];
  // A missing or null "error" converts to 0, so {} reads as no error; a string or an array does
  // not convert and counts as unreadable.
  if (!value.isConvertibleTo(Json::intValue)) return false;
  *error = value.asInt();
  return true;
}

// The card number of a card answer; false when unreadable or "error" is not 0.
bool ReadCard(const std::string& text, std::string* card) {
  Json::Value root;
  std::int32_t error = 0;
  if (!ParseJson(text, &root) || !ReadError(root, &error)) return false;
  const Json::Value& number = root["data"]["cardNum"];
  if (number.isArray() || number.isObject()) return false;
  if (error != 0) return false;
  *card = JsonText(number);
  return true;
}

// Code 5 and text x after a label L give "({L:5|x})" when braced, else "(L:5|x)"; a doubled brace
// in the format prints one.
std::string CardText(bool braced, const char* what, std::uint32_t code, const std::string& text) {
  return braced ? fmt::format("({{{}:{}|{}}})", what, code, text)
                : fmt::format("({}:{}|{})", what, code, text);
}

// How the SDK answered a command request.
enum class BillingOutcome { Failed, Unreadable, Refused, Done };

// code not 0: Failed; text no JSON or "data"/"data"."error" unreadable:
// Unreadable; "error" not 0: Refused.
BillingOutcome ReadBillingOutcome(std::uint32_t code, const std::string& text) {
  if (code != 0) return BillingOutcome::Failed;
  Json::Value root;
  std::int32_t error = 0;
  if (!ParseJson(text, &root) || !ReadError(root, &error)) return BillingOutcome::Unreadable;
  return error == 0 ? BillingOutcome::Done : BillingOutcome::Refused;
}

// "(what:code|text)"
std::string BillingFailureText(const char* what, std::uint32_t code, const std::string& text) {
  return fmt::format("({}:{}|{})", what, code, text);
}

TaskOrder OrderOf(const CommandPayload& payload, const std::string& ip, const char* command) {
  TaskOrder order;
  order.som = payload.som;
  order.reward = payload.reward;
  order.host = payload.host;
  order.ip = ip;
  order.command = command;
  order.sn = payload.sn;
  return order;
}

}  // namespace

AbstractTask::AbstractTask(const TaskContext& context, const ChargeKind& kind,
                           const CommandPayload& payload, const std::string& ip)
    : mContext(context), mKind(kind), mOrder(OrderOf(payload, ip, kind.command)) {}

OrderRecord AbstractTask::orderRecord() const { return mOrder; }

void AbstractTask::queryCard() {
  if (!mContext.sdk->connected()) return endDisconnected();
  Json::Value data(Json::objectValue);
  data["pcName"] = mOrder.host;
  data["nCBType"] = 1;
  sendBillingRequest(1, data, true, kCardQueryTimeoutMs);
}

void AbstractTask::onCardReply(std::uint32_t code, const std::string& text) {
  const bool braced = mKind.card.braced;
  if (code != 0) return failTask(1006, CardText(braced, "获取卡号失败", code, text));
  std::string card;
  if (!ReadCard(text, &card)) return failTask(1006, CardText(braced, "卡号解析出错", 0, text));
  mOrder.card = card;
  mContext.journal->updateOrderCard(mOrder.sn, mOrder.card);
  execute();
}

void AbstractTask::execute() {
  if (!mContext.sdk->connected()) return endDisconnected();
  Json::Value data(Json::objectValue);
  RequestInputs inputs;
  inputs.chargeConfigFlags = static_cast<std::uint32_t>(mContext.chargeConfigFlags->load());
  platform::Env& env = mContext.env != nullptr ? *mContext.env : *platform::Env::Default();
  inputs.nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(env.wallNow().time_since_epoch()).count();
  mKind.request.write(mOrder, inputs, &data);
  sendBillingRequest(mKind.request.type, data, false, kCommandTimeoutMs);
}

void AbstractTask::onOperationReply(std::uint32_t code, const std::string& text) {
  switch (ReadBillingOutcome(code, text)) {
    case BillingOutcome::Failed:
      return failTask(1007, BillingFailureText(mKind.endings.failed, code, text));
    case BillingOutcome::Unreadable:
      return failTask(1007, BillingFailureText(mKind.endings.unreadable, 0, text));
    case BillingOutcome::Refused:
      return failTask(1007, BillingFailureText(mKind.endings.failed, 0, text));
    case BillingOutcome::Done:
      return confirmCarriedOut();
  }
}

void AbstractTask::sendBillingRequest(int type, const Json::Value& data, bool cardQuery,
                                      std::int32_t timeoutMs) {
  Json::Value request(Json::objectValue);
  request["type"] = type;
  request["data"] = data;
  const std::string text = WriteJson(request, JsonNonAscii::Escaped);
  // The SDK gets a plain pointer, so the registry must already hold the task. This stays the last
  // step of queryCard and execute: the answer may end the task on another thread.
  mContext.sdk->request(text, cardQuery ? &CardCallback : &OperationCallback, this, timeoutMs);
}

void AbstractTask::endDisconnected() {
  mContext.journal->updateOrderState(mOrder.sn, 0, kDisconnectedText);
  if (mKind.endings.failureLine) LogMessage(Info, "{}", mKind.endings.failureLine);
  respondMessage(1001, kDisconnectedText);
}

void AbstractTask::failTask(std::uint32_t code, const std::string& text) {
  const std::string msg = translateCodes(text);
  mContext.journal->updateOrderState(mOrder.sn, 0, msg);
  if (mKind.endings.failureLine) LogMessage(Info, "{}", mKind.endings.failureLine);
  respondMessage(code, msg);
}

// State and code are given separately: a failed confirmation ends as 1 with 1008, a confirmed one
// as 2 with 0. The journal comes first, because respondMessage gives up the task.
void AbstractTask::finish(int state, std::uint32_t code, const std::string& msg) {
  mContext.journal->updateOrderState(mOrder.sn, state, msg);
  respondMessage(code, msg);
}

void AbstractTask::respondMessage(std::uint32_t code, const std::string& msg) {
  ReplyFields reply;
  reply.localIp = mContext.localIp;
  reply.ip = mOrder.ip;
  reply.command = mOrder.command;
  reply.sn = mOrder.sn;
  reply.som = code == 0 ? mOrder.som : 0;
  reply.reward = mOrder.reward;
  reply.code = code;
  reply.msg = msg;
  const std::string text = BuildReplyMessage(reply);
  LogMessage(Info, "AbstractTask::respondMessage {}.", text);
  mContext.commands.add(std::to_string(code));
  if (mContext.history != nullptr) {
    mContext.history->note(code == 0 ? CommandHistory::Outcome::kSuccess
                                     : CommandHistory::Outcome::kFailed);
  }
  mContext.outbox->postLinkMessage(text);
  leaveRegistry();
}

// Stays the last call of whoever uses it. In a callback or a cloud job the caller's own shared
// pointer keeps the task alive until the step returns.
void AbstractTask::leaveRegistry() {
  // Removing the entry may destroy this task: only locals from here on.
  const std::string sn = mOrder.sn;
  TaskRegistry* registry = mContext.registry;
  registry->remove(sn);
}

void AbstractTask::confirmCarriedOut() {
  // Written before the cloud is asked, so that an order cut off in between is on record as carried
  // out by billing.
  mContext.journal->updateOrderState(mOrder.sn, 1, kAwaitingConfirmText);
  // The job holds the task until it has run.
  auto run = [self = shared_from_this()] { self->confirmAndFinish(); };
  if (mContext.cloudWorker) {
    mContext.cloudWorker->post(std::move(run), fmt::format("order {} confirmation", mOrder.sn));
  } else {
    run();
  }
}

void AbstractTask::confirmAndFinish() {
  const std::string nid = mContext.identity->nid();
  const std::string token = mContext.identity->token();
  const CloudConfirmation confirmation = mKind.confirmation.confirm(*mContext.cloud, mOrder, nid, token);
  if (confirmation.abandoned) return abandonConfirmation();
  if (!confirmation.confirmed) {
    const std::string text = fmt::format("(访问中心接口失败:{})", confirmation.number);
    return finish(1, 1008, mKind.confirmation.translateFailure ? translateCodes(text) : text);
  }
  finish(2, 0, mKind.endings.success);
}

void AbstractTask::abandonConfirmation() {
  LogMessage(Warning, "order {} confirmation abandoned at stop, it stays in state 1.", mOrder.sn);
  // No reply: the order's end is not known yet.
  leaveRegistry();
}

// Looks for each table code as decimal digits, in table order, and replaces the first hit of the
// first code found. 0x10000013 is 268435475, so "(L:0|{"data":{"error":268435475}})" becomes
// "(L:0|{"data":{"error":(余额不足)}})". A text without a listed code comes back unchanged.
std::string AbstractTask::translateCodes(const std::string& text) {
  for (const BillingCodeText& entry : g_codeTable) {
    const std::string digits = std::to_string(entry.code);
    const std::size_t at = text.find(digits);
    if (at == std::string::npos) continue;
    return text.substr(0, at) + entry.text + text.substr(at + digits.size());
  }
  return text;
}

// Compares the number itself and uses the other list. A code that is not in it is shown in hex:
// 0x10000099 gives "(错误码[0X10000099])".
std::string AbstractTask::codeText(std::uint32_t code) {
  for (const BillingCodeText& entry : kCodeTexts) {
    if (entry.code == code) return entry.text;
  }
  return fmt::format("(错误码[{0:#X}])", code);
}

namespace {

// The SDK holds the task only as a pointer; the registry keeps it alive
// until it answers, and the callback holds it until the step returns.
template <typename Step>
void RunCallback(void* user, Step step) {
  auto* task = static_cast<AbstractTask*>(user);
  const std::shared_ptr<AbstractTask> hold = task->weak_from_this().lock();
  // Nothing thrown may pass into the SDK, which made this call, so whatever a step throws ends
  // here as a log line.
  try {
    step(*task);
  } catch (const std::exception& error) {
    LogMessage(Error, "task callback failed: {}.", error.what());
  } catch (...) {
    LogMessage(Error, "task callback failed.");
  }
}

}  // namespace

void AbstractTask::CardCallback(std::uint32_t code, const char* text, void* user) {
  // A std::string cannot be built from a null pointer, so a null text is passed on as an empty
  // one.
  RunCallback(user, [&](AbstractTask& task) { task.onCardReply(code, text ? text : ""); });
}

void AbstractTask::OperationCallback(std::uint32_t code, const char* text, void* user) {
  RunCallback(user, [&](AbstractTask& task) { task.onOperationReply(code, text ? text : ""); });
}
