// One accepted command on its way through the billing platform. The intake
// builds it complete as a shared object, records it, registers it under its
// serial number and calls queryCard; from then on each step is started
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
#include <memory>
#include <string>

#include "service/cloud/order_confirm.h"
#include "service/journal/order_record.h"
#include "service/tasks/command_crypto.h"
#include "service/tasks/task_context.h"

class AbstractTask;
class CloudClient;
namespace Json {
class Value;
}

// Billing result codes and their texts, searched only by translateCodes.
struct BillingCodeText {
  std::uint32_t code;
  const char* text;
};
extern const std::array<BillingCodeText, 16> g_codeTable;

// The order a task carries out, as the intake read it; only card changes
// later (the card answer sets it).
struct TaskOrder : OrderRecord {
  std::string card;  // empty until the card answer
};

// What a command's billing request is written from besides its order.
struct RequestInputs {
  std::uint32_t chargeConfigFlags = 0;  // as the last charge-config fetch left them
  std::int64_t nowSeconds = 0;          // the service's wall clock, seconds since 1970
};

// What one command does at the billing platform and the cloud: one row per
// command in the table of charge_tasks.cpp, found by the command's name.
struct ChargeKind {
  using MakeTask = std::shared_ptr<AbstractTask> (*)(const TaskContext& context,
                                                     const CommandPayload& payload,
                                                     const std::string& ip);
  using WriteRequest = void (*)(const TaskOrder& order, const RequestInputs& inputs,
                                Json::Value* data);
  // Blocks until the confirmation ended.
  using Confirm = CloudConfirmation (*)(const CloudClient& cloud, const TaskOrder& order,
                                        const std::string& nid, const std::string& token);

  const char* command = nullptr;
  MakeTask make = nullptr;  // the command's task, built complete
  // The card query's failure texts: "({what:code|answer})", or without the
  // braces.
  struct CardTexts {
    bool braced = false;
  } card;
  struct Request {
    int type = 0;
    WriteRequest write = nullptr;  // its "data" object
  } request;
  // The texts of the command request's endings.
  struct Endings {
    const char* failed = nullptr;      // "(failed:code|answer)"
    const char* unreadable = nullptr;  // "(unreadable:0|answer)"
    const char* success = nullptr;
    // Logged at Info between the journal update and the reply of every
    // failure ending; null: none.
    const char* failureLine = nullptr;
  } endings;
  // The cloud confirmation of a carried-out order.
  struct Confirmation {
    Confirm confirm = nullptr;
    Confirm quietly = nullptr;  // the same without log lines, for one repeated later
    bool translateFailure = false;  // a failure's text goes through the code table
  } confirmation;
};

class AbstractTask : public std::enable_shared_from_this<AbstractTask> {
 public:
  virtual ~AbstractTask() = default;
  AbstractTask(const AbstractTask&) = delete;
  AbstractTask& operator=(const AbstractTask&) = delete;

  // Sends the card query for host, or ends the task with 1001.
  void queryCard();
  // Sends the command's own billing request, or ends the task with 1001.
  void execute();
  void onCardReply(std::uint32_t code, const std::string& text);
  void onOperationReply(std::uint32_t code, const std::string& text);
  OrderRecord orderRecord() const;
  // Queues the coded reply and leaves the registry; the task may be gone
  // when it returns.
  void respondMessage(std::uint32_t code, const std::string& msg);

  // text with the first g_codeTable code (in table order) found in it as
  // decimal digits replaced by its text.
  static std::string translateCodes(const std::string& text);
  static std::string codeText(std::uint32_t code);

  const std::string& serialNumber() const { return mOrder.sn; }

 protected:
  // Built complete by the intake, through one of the three commands' classes.
  AbstractTask(const TaskContext& context, const ChargeKind& kind, const CommandPayload& payload,
               const std::string& ip);

 private:
  // Compact JSON with \u escapes, as the SDK expects; the task is the user pointer.
  void sendBillingRequest(int type, const Json::Value& data, bool cardQuery, std::int32_t timeoutMs);
  // State 0, "(计费SDK断开连接)" and 1001.
  void endDisconnected();
  // State 0 with the translated text, then the reply with code.
  void failTask(std::uint32_t code, const std::string& text);
  void finish(int state, std::uint32_t code, const std::string& msg);
  // Billing carried the order out: records state 1 ("awaiting the cloud")
  // before the confirmation is queued, so that a stop or crash while it
  // waits never forgets the charge, then confirms on the cloud worker.
  void confirmCarriedOut();
  void confirmAndFinish();
  // The stop cut the confirmation short: one log line, the order stays in
  // state 1 and no reply goes out. The task may be gone when it returns.
  void abandonConfirmation();
  // The last step of every ending; the task may be gone when it returns.
  void leaveRegistry();

  static void CardCallback(std::uint32_t code, const char* text, void* user);
  static void OperationCallback(std::uint32_t code, const char* text, void* user);

  const TaskContext& mContext;
  const ChargeKind& mKind;
  TaskOrder mOrder;
};
