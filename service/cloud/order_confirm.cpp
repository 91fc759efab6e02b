#include "service/cloud/order_confirm.h"

#include <fmt/format.h>
#include <json/json.h>

#include "base/json.h"
#include "common/logger.h"
#include "service/cloud/cloud_client.h"

namespace {

constexpr char kContentType[] = "application/json";

// How an answer failed, for the deduction's log lines.
enum class Verdict { Confirmed, Abandoned, NoAnswer, HttpStatus, Unreadable, OtherStatus };

struct Reading {
  // Decides what number holds: the HTTP status for HttpStatus, the body's "status" for Confirmed
  // and OtherStatus, -1 for the rest.
  Verdict verdict = Verdict::NoAnswer;
  std::int32_t number = -1;
};

Reading Read(const CloudAnswer& answer) {
  // Must come before the answered test: a cancelled answer has answered false too and would
  // otherwise count as NoAnswer, which ConfirmSpend logs as an error.
  if (answer.cancelled) return {Verdict::Abandoned, -1};
  if (!answer.answered) return {Verdict::NoAnswer, -1};
  if (answer.status != 200) return {Verdict::HttpStatus, answer.status};
  Json::Value root;
  if (!ParseJson(answer.body, &root) || !root.isObject()) return {Verdict::Unreadable, -1};
  const Json::Value& status = root["status"];
  // asInt() throws on a value it cannot convert, so this test keeps such bodies from raising:
  // "status":"200" (a string) and "status":3000000000 (beyond 32 bits) both end as Unreadable.
  if (!status.isConvertibleTo(Json::intValue)) return {Verdict::Unreadable, -1};
  const std::int32_t value = status.asInt();
  return {value == 200 ? Verdict::Confirmed : Verdict::OtherStatus, value};
}

CloudConfirmation ToConfirmation(const Reading& reading) {
  CloudConfirmation confirmation;
  confirmation.confirmed = reading.verdict == Verdict::Confirmed;
  // A confirmed order reports 0, not the 200 it was read from. Otherwise HTTP 503 gives 503 and a
  // body with "status":500 gives 500; the number alone does not tell which of the two it came
  // from.
  confirmation.number = confirmation.confirmed ? 0 : reading.number;
  confirmation.abandoned = reading.verdict == Verdict::Abandoned;
  return confirmation;
}

CloudAnswer PostJson(const CloudClient& client, const char* path, const std::string& body,
                     const std::string& nid, const std::string& token) {
  return client.post(path, kContentType, body, {{"nid", nid}, {"token", token}});
}

}  // namespace

std::string SpendConfirmBody(const std::string& sn, std::uint32_t som, const std::string& card) {
  // Doubled braces are fmt's escape for a literal one. The amount stands without quotes, as a JSON
  // number.
  return fmt::format("{{\"order_sn\":\"{}\", \"paid_amount\":{}, \"net_card_no\":\"{}\"}}",
                     JsonStringContent(sn), som, JsonStringContent(card));
}

std::string ChargedConfirmBody(const std::string& sn, const std::string& card) {
  return fmt::format("{{\"sn\":\"{}\", \"net_card_no\":\"{}\"}}", JsonStringContent(sn),
                     JsonStringContent(card));
}

CloudConfirmation ReadConfirmation(const CloudAnswer& answer) { return ToConfirmation(Read(answer)); }

CloudConfirmation ConfirmSpend(const CloudClient& client, const std::string& sn, std::uint32_t som,
                               const std::string& card, const std::string& nid,
                               const std::string& token) {
  // Stopping: nothing is sent, and the task tells the abandonment.
  if (client.cancelled()) return ToConfirmation({Verdict::Abandoned, -1});
  LogMessage(Info, "notify center spkk success in.");
  LogMessage(Info, "notify center spkk success uri:{}.", kSpendConfirmPath);
  const CloudAnswer answer =
      PostJson(client, kSpendConfirmPath, SpendConfirmBody(sn, som, card), nid, token);
  const Reading reading = Read(answer);
  switch (reading.verdict) {
    case Verdict::Confirmed:
      LogMessage(Info, "notify center spkk comfirm order success.");
      break;
    case Verdict::Abandoned:
      break;  // neither failed nor confirmed: the task tells it
    case Verdict::NoAnswer:
      LogMessage(Error, "notify center spkk comfirm order failed: {}.", answer.failure);
      break;
    case Verdict::HttpStatus:
      LogMessage(Error, "notify center spkk comfirm order failed,status:{}.", reading.number);
      break;
    case Verdict::Unreadable:
      LogMessage(Error, "notify center spkk response error, rsp:{}.", answer.body);
      break;
    case Verdict::OtherStatus:
      LogMessage(Error, "notify center spkk response error, status:{}.", reading.number);
      break;
  }
  return ToConfirmation(reading);
}

CloudConfirmation ConfirmSpendQuietly(const CloudClient& client, const std::string& sn,
                                      std::uint32_t som, const std::string& card,
                                      const std::string& nid, const std::string& token) {
  // Needs no cancelled() check first: a cancelled client refuses the post, and that answer reads
  // as abandoned as well.
  return ReadConfirmation(
      PostJson(client, kSpendConfirmPath, SpendConfirmBody(sn, som, card), nid, token));
}

CloudConfirmation ConfirmOrderCharged(const CloudClient& client, const std::string& sn,
                                      const std::string& card, const std::string& nid,
                                      const std::string& token) {
  return ReadConfirmation(
      PostJson(client, kChargedConfirmPath, ChargedConfirmBody(sn, card), nid, token));
}
