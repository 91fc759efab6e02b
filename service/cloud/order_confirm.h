// The cloud confirmations of carried-out orders: the deduction's paid-order
// confirmation and the top-up's and award's charged-order confirmation.
// Both are JSON POSTs that name the cafe in the header fields "nid" and
// "token"; the tasks call them through a CloudWorker, so that a slow cloud
// holds no thread of the billing SDK. Any thread may call; nothing throws.
#pragma once

#include <cstdint>
#include <string>

class CloudClient;
struct CloudAnswer;

inline constexpr char kSpendConfirmPath[] = "/1001/api/v1/frontend/pay_card_spend_order";
inline constexpr char kChargedConfirmPath[] = "/1001/api/v1/frontend/confirm_order_charged";

// What a task needs from a confirmation.
struct CloudConfirmation {
  bool confirmed = false;
  // When not confirmed: the HTTP status, the answer's "status", or -1 (no
  // answer, or a body that is no JSON object with a 32-bit "status").
  std::int32_t number = -1;
  // Not confirmed because the client was cancelled (the service stops):
  // whether the cloud took the confirmation is unknown, so it neither
  // failed nor succeeded. number is -1.
  bool abandoned = false;
};

// {"order_sn":"<sn>", "paid_amount":<som>, "net_card_no":"<card>"}
std::string SpendConfirmBody(const std::string& sn, std::uint32_t som, const std::string& card);
// {"sn":"<sn>", "net_card_no":"<card>"}
std::string ChargedConfirmBody(const std::string& sn, const std::string& card);

// The verdict on an answer: 200 with a JSON object whose "status" is 200;
// a cancelled answer is abandoned.
CloudConfirmation ReadConfirmation(const CloudAnswer& answer);

// The deduction's confirmation, with its log lines ("notify center spkk
// ..."); the token is never logged. An abandoned one logs no verdict, and
// nothing at all when the client was cancelled before it began.
CloudConfirmation ConfirmSpend(const CloudClient& client, const std::string& sn, std::uint32_t som,
                               const std::string& card, const std::string& nid,
                               const std::string& token);
// The same confirmation without its log lines, for one that is repeated
// later and logged by its caller.
CloudConfirmation ConfirmSpendQuietly(const CloudClient& client, const std::string& sn,
                                      std::uint32_t som, const std::string& card,
                                      const std::string& nid, const std::string& token);
// The top-up's and the award's confirmation; writes no log line.
CloudConfirmation ConfirmOrderCharged(const CloudClient& client, const std::string& sn,
                                      const std::string& card, const std::string& nid,
                                      const std::string& token);
