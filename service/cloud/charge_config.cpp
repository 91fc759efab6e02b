#include "service/cloud/charge_config.h"

#include <json/json.h>

#include <chrono>

#include "base/codec.h"
#include "base/json.h"
#include "common/logger.h"
#include "platform/env.h"
#include "service/cloud/cloud_client.h"

std::atomic<std::int32_t> g_chargeConfigFlags{1};

namespace {

constexpr char kContentType[] = "application/x-www-form-urlencoded";
// Stand for the token and the sign in the request log line; their length
// tells nothing. The sign is hidden too: beside nid and time in the same
// line it would let a reader of the log test guesses of the token offline.
constexpr char kTokenMask[] = "********";
constexpr char kSignMask[] = "********";

// Builds both the body that is sent and the masked one that is logged, so the two keep the same
// fields and order.
std::string FormBody(const std::string& nid, const std::string& time, const std::string& token,
                     const std::string& sign) {
  return fmt::format("nid={}&time={}&token={}&sign={}", nid, time, token, sign);
}

// The flags an item list stands for.
std::int32_t FlagsOf(const std::string& items) {
  // Whole items are compared and repeats count once: "1,2,3" gives 1 + 2 + 4 = 7, "2,2" gives 3,
  // and "12" leaves 1.
  std::int32_t flags = 1;
  bool two = false;
  bool three = false;
  for (const std::string& item : SplitString(items, ',')) {
    two = two || item == "2";
    three = three || item == "3";
  }
  return flags + (two ? 2 : 0) + (three ? 4 : 0);
}

}  // namespace

std::string ChargeConfigSign(const std::string& nid, const std::string& time,
                             const std::string& token) {
  // Nothing separates a value from the next name: nid 7, time 100 and token abc give
  // "nid=>7time=>100token=>abc".
  const std::string text = fmt::format("nid=>{}time=>{}token=>{}", nid, time, token);
  return Md5Hex(text.data(), text.size());
}

std::string ChargeConfigBody(const std::string& nid, const std::string& time,
                             const std::string& token) {
  return FormBody(nid, time, token, ChargeConfigSign(nid, time, token));
}

bool ApplyChargeConfigAnswer(const std::string& body, std::atomic<std::int32_t>* flags) {
  Json::Value root;
  std::string why;
  if (!ParseJson(body, &root, &why)) {
    LogMessage(Error, "parse charge config flag error:{}.", why);
    return false;
  }
  try {
    // A missing "flag" reads as 0 and is refused below; a value that does not convert, such as an
    // object, throws and ends in the catch.
    const int flag = root["flag"].asInt();
    if (flag != 1) {
      LogMessage(Error, "parse charge config flag error:{}.", flag);
      return false;
    }
    flags->store(FlagsOf(root["msg"].asString()));
    return true;
  } catch (const std::exception&) {
    LogMessage(Error, "parse charge config exception occur.");
    return false;
  }
}

bool FetchChargeConfig(const CloudClient& client, const std::string& nid, const std::string& token,
                       platform::Env& env, std::atomic<std::int32_t>* flags) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      env.wallNow().time_since_epoch());
  const std::string time = std::to_string(static_cast<std::uint32_t>(seconds.count()));
  const std::string sign = ChargeConfigSign(nid, time, token);
  LogMessage(Info, "request charge config interface request:{}.",
             FormBody(nid, time, kTokenMask, kSignMask));

  const CloudAnswer answer =
      client.post(kChargeConfigPath, kContentType, FormBody(nid, time, token, sign));
  if (answer.cancelled) {
    // The service stops: no failure of the cloud's.
    LogMessage(Warning, "request charge config abandoned at stop.");
    return false;
  }
  if (!answer.answered) {
    LogMessage(Error, "request charge config perform failed:[{}]: {}.", client.url(kChargeConfigPath),
               answer.failure);
    return false;
  }
  if (answer.status != 200) {
    LogMessage(Error, "request charge config perform failed:[{}][{}].",
               client.url(kChargeConfigPath), answer.status);
    return false;
  }
  LogMessage(Info, "request charge config interface response:{}.", answer.body);
  return ApplyChargeConfigAnswer(answer.body, flags);
}
