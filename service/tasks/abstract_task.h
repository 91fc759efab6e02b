// One accepted command on its way through the billing platform. The intake
// creates it as a shared object, fills it, records it, registers it under
// its serial number and calls queryCard; from then on each step is started
// by the end of the one before (SDK callbacks, a cloud job), and every path
// ends in exactly one final journal state update followed by one
// respondMessage, which removes the task from the registry as its very last
// step. An order that billing carried out is in state 1 before its cloud
// confirmation starts.
//
// Threads: queryCard on the intake's (link I/O) thread; the callbacks,
// execute and onOperationReply on the SDK's callback threads; the cloud
// confirmations on a CloudWorker thread. Steps of one task never overlap.
// No operation throws.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/journal/order_record.h"
#include "service/tasks/command_crypto.h"
#include "service/tasks/task_context.h"

namespace Json {
class Value;
}

// Billing result codes and their texts, searched only by translateCodes.
struct BillingCodeText {
  std::uint32_t code;
  const char* text;
};
extern const std::array<BillingCodeText, 16> g_codeTable;

class AbstractTask : public std::enable_shared_from_this<AbstractTask> {
 public:
  explicit AbstractTask(const TaskContext& context) : mContext(context) {}
  virtual ~AbstractTask() = default;
  AbstractTask(const AbstractTask&) = delete;
  AbstractTask& operator=(const AbstractTask&) = delete;

  // Sends the card query for host, or ends the task with 1001.
  virtual void queryCard();
  // Sends the command's own billing request, or ends the task with 1001.
  virtual void execute() = 0;
  virtual void onCardReply(std::uint32_t code, const std::string& text);
  virtual void onOperationReply(std::uint32_t code, const std::string& text) = 0;
  OrderRecord orderRecord() const;
  // Queues the coded reply and leaves the registry; the task may be gone
  // when it returns.
  void respondMessage(std::uint32_t code, const std::string& msg);

  // text with the first g_codeTable code (in table order) found in it as
  // decimal digits replaced by its text.
  static std::string translateCodes(const std::string& text);
  static std::string codeText(std::uint32_t code);

  // The intake's filling; appId is always "2001".
  void fill(const CommandPayload& payload, const std::string& ip, const std::string& command);
  const std::string& serialNumber() const { return mSn; }
  const std::string& card() const { return mCard; }

 protected:
  // The card query's failure texts: "({what:code|text})", or without the
  // braces when false.
  virtual bool bracedCardTexts() const { return true; }
  // Between the journal update and the reply of every failure ending.
  virtual void onFailureRecorded() {}

  bool sdkConnected() const;
  // Compact JSON with \u escapes, as the SDK expects; the task is the user pointer.
  void sendBillingRequest(int type, const Json::Value& data, bool cardQuery, std::int32_t timeoutMs);
  // State 0, "(计费SDK断开连接)" and 1001.
  void endDisconnected();
  // State 0 with the translated text, then the reply with code.
  void failTask(std::uint32_t code, const std::string& text);
  void finish(int state, std::uint32_t code, const std::string& msg);
  // Billing carried the order out: records state 1 ("awaiting the cloud")
  // before the confirmation is queued, so that a stop or crash while it
  // waits never forgets the charge, then runs confirm on the cloud worker.
  void confirmCarriedOut(std::function<void(AbstractTask&)> confirm);
  // The stop cut the confirmation short: one log line, the order stays in
  // state 1 and no reply goes out. The task may be gone when it returns.
  void abandonConfirmation();
  // The last step of every ending; the task may be gone when it returns.
  void leaveRegistry();
  // Runs job on the cloud worker, holding the task until it has run.
  void runCloudJob(std::function<void(AbstractTask&)> job);

  const TaskContext& mContext;
  std::uint32_t mSom = 0;
  std::uint32_t mReward = 0;
  std::string mHost;
  std::string mCard;
  std::string mAppId;
  std::string mIp;
  std::string mCommand;
  std::string mSn;

 private:
  static void CardCallback(std::uint32_t code, const char* text, void* user);
  static void OperationCallback(std::uint32_t code, const char* text, void* user);
};

// How the SDK answered a command request.
enum class BillingOutcome { Failed, Unreadable, Refused, Done };
// code not 0: Failed; text no JSON or "data"/"data"."error" unreadable:
// Unreadable; "error" not 0: Refused.
BillingOutcome ReadBillingOutcome(std::uint32_t code, const std::string& text);
// "(what:code|text)"
std::string BillingFailureText(const char* what, std::uint32_t code, const std::string& text);

inline constexpr char kDisconnectedText[] = "(计费SDK断开连接)";
// State 1 between billing's success and the end of the cloud confirmation.
inline constexpr char kAwaitingConfirmText[] = "(计费成功,等待中心确认)";
