#include "service/tasks/command_intake.h"

#include <json/json.h>

#include <exception>
#include <optional>

#include "base/json.h"
#include "common/command_history.h"
#include "common/logger.h"
#include "service/journal/database_manager.h"
#include "service/link/commands.h"
#include "service/link/envelope.h"
#include "service/link/link_outbox.h"
#include "service/tasks/charge_tasks.h"
#include "service/tasks/command_crypto.h"
#include "service/tasks/reply_message.h"
#include "service/tasks/task_registry.h"

namespace {

// The log text is a format with three places, which refuse fills with the command, the address and
// the application id. It is parsed at run time, so the compiler does not catch a row whose places
// do not match.
struct Refusal {
  std::uint32_t code;
  const char* msg;
  const char* log;
};

constexpr Refusal kRefusals[] = {
    {1002, "参数错误", "command[{}] app[{}:{}] message param error."},
    {1003, "解码失败", "command[{}] app[{}:{}] decrypt message failed."},
    {1004, "单号不一致", "command[{}] app[{}:{}] message serial no error."},
    {1005, "订单号重复", "command[{}] app[{}:{}] serial duplicate."},
    {1000, "数据库错误", "command[{}] app[{}:{}] database error."},
};

// A code without a row borrows the texts of the first one, 1002, while refuse still sends the code
// it was given. A new code therefore needs its own row.
const Refusal& RefusalOf(std::uint32_t code) {
  for (const Refusal& refusal : kRefusals) {
    if (refusal.code == code) return refusal;
  }
  return kRefusals[0];
}

constexpr char kParseFailed[] = "parse chadapter message failed.";
constexpr char kUnknownCommand[] = "receive unknown command message, skip it.";
// Without a prefix the key is the MD5 of the client's address alone, which
// anyone can compute: such a key proves nothing about the sender.
constexpr char kNoKey[] =
    "command[{}] app[{}:{}] refused: no command key is set (command_key_prefix is empty).";

}  // namespace

struct CommandIntake::Message {
  CommandTarget target;
  std::string protectedText;
  // Filled by the decryption, which may throw for an unreadable payload.
  std::optional<CommandPayload> payload;
};

void CommandIntake::onCommandMessage(const std::string& text) {
  Message message;
  try {
    Json::Value root;
    if (!ParseJson(text, &root)) return LogMessage(Error, kParseFailed);
    const Json::Value& data = root["data"];
    message.target.command = JsonText(root["event"]);
    // If "data" is a text or an array, jsoncpp throws here; the catch logs it as a parse failure
    // and no reply goes out.
    message.target.ip = JsonText(data["ip"]);
    message.target.sn = JsonText(data["sn"]);
    message.protectedText = JsonText(data["data"]);
    if (data.isMember("reward_amount")) JsonText(data["reward_amount"]);  // read, not used
  } catch (const std::exception&) {
    return LogMessage(Error, kParseFailed);
  }
  const CommandTarget& target = message.target;
  if (target.command.empty() || target.sn.empty() || !IsAcceptedCommand(target.command)) {
    return LogMessage(Error, kUnknownCommand);
  }
  // Comes before the payload check, so with no prefix set even a command without a payload is
  // answered 1003, not 1002.
  if (mKeyPrefix.empty()) return refuseWithoutKey(target);
  if (message.protectedText.empty()) return refuse(1002, target);
  // Failures part ways here: an empty result goes on to handle, which answers 1003, while an
  // exception is only logged.
  try {
    message.payload = decryptCommand(mKeyPrefix, target.ip, message.protectedText);
  } catch (const std::exception&) {  // the Base64 text "=="
    return LogMessage(Error, kParseFailed);
  }
  handle(message);
}

void CommandIntake::handle(const Message& message) {
  const CommandTarget& target = message.target;
  // Written before the payload is checked, so award[0] can mean a failed decryption as well as a
  // reward of 0.
  LogMessage(Info, "decrypt message award[{}] .", message.payload ? message.payload->reward : 0);
  if (!message.payload) return refuse(1003, target);
  const CommandPayload& payload = *message.payload;
  // The outer serial number travels outside the encryption. Requiring the sealed one to match ties
  // the payload to the number that is checked for duplicates and used in replies.
  if (payload.sn != target.sn) return refuse(1004, target);
  // The registry first: a task writes its final state before it leaves the
  // registry, so a task that ends between the two checks is seen by one.
  if (mContext.registry->contains(target.sn)) return refuse(1005, target);
  if (mBetweenChecks) mBetweenChecks();
  if (mContext.journal->countDoneOrders(target.sn) != 0) return refuse(1005, target);

  const std::shared_ptr<AbstractTask> task = createTask(target, payload);
  // Reached when IsAcceptedCommand lets a command through that createTask has no branch for;
  // nothing has been recorded yet.
  if (!task) return LogMessage(Error, kUnknownCommand);
  // The journal never replaces a settled row; it says so with 1.
  switch (mContext.journal->addOrder(task->orderRecord())) {
    case 0: break;
    case 1: return refuse(1005, target);
    // An order that could not be recorded is not carried out: the task is not registered, and this
    // function's pointer, its sole owner, drops it on return.
    default: return refuse(1000, target);
  }
  // Only this thread registers, so the serial number is still free here.
  mContext.registry->add(task);
  // If the query cannot be sent, the task ends and leaves the registry within this call; the local
  // pointer keeps the object alive until it returns.
  task->queryCard();
}

std::shared_ptr<AbstractTask> CommandIntake::createTask(const CommandTarget& target,
                                                       const CommandPayload& payload) const {
  const ChargeKind* kind = FindChargeKind(target.command);
  return kind != nullptr ? kind->make(mContext, payload, target.ip) : nullptr;
}

void CommandIntake::refuse(std::uint32_t code, const CommandTarget& target) {
  const Refusal& refusal = RefusalOf(code);
  refuseCommand(code, refusal.msg, target);
  LogMessage(Error, fmt::runtime(refusal.log), target.command, target.ip, kReplyApplicationId);
}

// The sender gets the same code and text as for an undecryptable payload; only the log line tells
// that the prefix is unset.
void CommandIntake::refuseWithoutKey(const CommandTarget& target) {
  refuseCommand(1003, RefusalOf(1003).msg, target);
  LogMessage(Error, kNoKey, target.command, target.ip, kReplyApplicationId);
}

void CommandIntake::refuseCommand(std::uint32_t code, const std::string& msg,
                                  const CommandTarget& target) {
  ReplyFields reply;
  reply.localIp = mContext.localIp;
  reply.ip = target.ip;
  reply.command = target.command;
  reply.sn = target.sn;
  reply.som = 0;
  reply.code = code;
  reply.msg = msg;
  mContext.commands.add(std::to_string(code));
  if (mContext.history != nullptr) mContext.history->note(CommandHistory::Outcome::kRefused);
  mContext.outbox->postLinkMessage(BuildReplyMessage(reply));
}
