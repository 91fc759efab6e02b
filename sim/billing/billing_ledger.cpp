/*
 * Plays the billing server on state held in memory, with JSON text in and JSON text out. handle
 * parses a request and picks a handler by its type; deduct and topUp check their whole input
 * before they change a balance, so a refusal leaves the state as it was. Both record their order
 * numbers in mOrders, so a number used by one is refused by the other too. seed and the handlers
 * read JSON through the same small readers, which give a default for an absent member and fail on
 * a wrong type.
 */
#include "sim/billing/billing_ledger.h"

#include <json/json.h>

#include <algorithm>

#include "base/json.h"

namespace kqsim {

namespace {

constexpr int kTypeCardQuery = 1;
constexpr int kTypeDeduction = 2;
constexpr int kTypeHostInfos = 4;
constexpr int kTypeTopUp = 10;

std::string Answer(Json::Value data) {
  Json::Value root(Json::objectValue);
  root["data"] = std::move(data);
  return WriteJson(root);
}

// A member of an object as text; absent counts as empty, other types fail.
bool TextMember(const Json::Value& object, const char* name, std::string& out) {
  // The const lookup gives null for a missing name and inserts nothing, so an absent member and an
  // explicit null are treated alike. It must not be made on a string, number or array, which is
  // why the callers test isObject first.
  const Json::Value& value = object[name];
  if (value.isNull()) {
    out.clear();
    return true;
  }
  if (!value.isString()) return false;
  out = value.asString();
  return true;
}

// A non-negative integer member; absent counts as fallback.
bool AmountMember(const Json::Value& object, const char* name, std::int64_t fallback,
                  std::int64_t& out) {
  const Json::Value& value = object[name];
  if (value.isNull()) {
    out = fallback;
    return true;
  }
  // A whole-valued real such as 5.0 passes and is read as 5; 5.5, -1 and values beyond the signed
  // 64-bit range fail.
  if (!value.isIntegral() || !value.isInt64() || value.asInt64() < 0) return false;
  out = value.asInt64();
  return true;
}

// After a failure out may still hold the entries read before the bad one, so the caller has to
// discard it, as seed does with its locals.
bool ReadComputers(const Json::Value& list, std::vector<BillingComputer>& out) {
  if (list.isNull()) return true;
  if (!list.isArray()) return false;
  for (const Json::Value& item : list) {
    BillingComputer computer;
    if (!item.isObject() || !TextMember(item, "pcName", computer.name) ||
        !TextMember(item, "ip", computer.ip) || !TextMember(item, "cardNum", computer.card) ||
        computer.name.empty()) {
      return false;
    }
    out.push_back(computer);
  }
  return true;
}

bool ReadMembers(const Json::Value& list, std::vector<BillingMember>& out) {
  if (list.isNull()) return true;
  if (!list.isArray()) return false;
  for (const Json::Value& item : list) {
    BillingMember member;
    // The card is the key of a member. Without the test for an empty one, a seeded member with no
    // card would be found for every computer that has nobody logged on.
    if (!item.isObject() || !TextMember(item, "cardNum", member.card) || member.card.empty() ||
        !AmountMember(item, "balance", 0, member.balance) ||
        !AmountMember(item, "award", 0, member.award)) {
      return false;
    }
    out.push_back(member);
  }
  return true;
}

bool ReadOrders(const Json::Value& list, std::set<std::string>& out) {
  if (list.isNull()) return true;
  if (!list.isArray()) return false;
  for (const Json::Value& item : list) {
    if (!item.isString()) return false;
    out.insert(item.asString());
  }
  return true;
}

// The sum of the commodity items of a deduction; false when malformed.
bool DeductionTotal(const Json::Value& items, std::int64_t& total) {
  // A deduction needs at least one item. An absent list is null, not an array, and fails here as
  // well.
  if (!items.isArray() || items.empty()) return false;
  total = 0;
  for (const Json::Value& item : items) {
    std::int64_t money = 0;
    std::int64_t count = 0;
    // The caps are 2^32 for the price and 2^20 for the count, so one product is at most 2^52 and
    // fits the 64-bit total.
    if (!item.isObject() || !AmountMember(item, "nMoney", 0, money) ||
        !AmountMember(item, "nCommodityCount", 1, count) || money > (1LL << 32) ||
        count > (1LL << 20)) {
      return false;
    }
    // Items of 300 with a count of 2 and of 150 without a count give 600 + 150 = 750.
    total += money * count;
  }
  return true;
}

Json::Value MemberAnswer(const BillingMember& member) {
  Json::Value data(Json::objectValue);
  data["error"] = 0;
  data["cardNum"] = member.card;
  data["balance"] = Json::Int64(member.balance);
  data["awardBalance"] = Json::Int64(member.award);
  return data;
}

std::string HostInfos(const std::vector<BillingComputer>& computers) {
  Json::Value data(Json::objectValue);
  data["error"] = 0;
  // Made an array up front, so that a ledger without computers answers [] and not null.
  Json::Value& infos = data["infos"] = Json::Value(Json::arrayValue);
  for (const BillingComputer& computer : computers) {
    Json::Value info(Json::objectValue);
    info["pcName"] = computer.name;
    info["ip"] = computer.ip;
    info["cardNum"] = computer.card;
    infos.append(info);
  }
  return Answer(std::move(data));
}

}  // namespace

std::optional<int> BillingRequestType(const std::string& request) {
  Json::Value root;
  if (!ParseJson(request, &root) || !root.isObject() || !root["type"].isInt()) return std::nullopt;
  return root["type"].asInt();
}

std::string BillingErrorAnswer(std::uint32_t code) {
  Json::Value data(Json::objectValue);
  data["error"] = Json::UInt(code);
  return Answer(std::move(data));
}

bool BillingLedger::seed(const std::string& json, std::string* why) {
  Json::Value root;
  std::vector<BillingComputer> computers;
  std::vector<BillingMember> members;
  std::set<std::string> orders;
  // Everything is read into locals, and the ledger is touched only after the last list has been
  // accepted. The && order matters: root must be known to be an object before its members are
  // looked up.
  const bool ok = ParseJson(json, &root) && root.isObject() &&
                  ReadComputers(root["computers"], computers) &&
                  ReadMembers(root["members"], members) && ReadOrders(root["orders"], orders);
  if (!ok) {
    if (why) *why = "not a billing seed (computers, members, orders)";
    return false;
  }
  mComputers.clear();
  mMembers.clear();
  // Going through the setters makes a name or card that the seed repeats replace its earlier
  // entry, so the last one wins and none stands twice.
  for (const BillingComputer& computer : computers) setComputer(computer);
  for (const BillingMember& member : members) setMember(member);
  mOrders = std::move(orders);
  return true;
}

void BillingLedger::setComputer(const BillingComputer& computer) {
  for (BillingComputer& known : mComputers) {
    if (known.name == computer.name) {
      known = computer;
      return;
    }
  }
  mComputers.push_back(computer);
}

void BillingLedger::removeComputer(const std::string& name) {
  mComputers.erase(std::remove_if(mComputers.begin(), mComputers.end(),
                                  [&](const BillingComputer& c) { return c.name == name; }),
                   mComputers.end());
}

void BillingLedger::setMember(const BillingMember& member) {
  if (BillingMember* known = findMember(member.card)) {
    *known = member;
  } else {
    mMembers.push_back(member);
  }
}

std::optional<BillingMember> BillingLedger::member(const std::string& card) const {
  for (const BillingMember& known : mMembers) {
    if (known.card == card) return known;
  }
  return std::nullopt;
}

// The pointer leads into mMembers and holds only until a member is added or the list is cleared.
// deduct and topUp finish with it before either can happen.
BillingMember* BillingLedger::findMember(const std::string& card) {
  for (BillingMember& known : mMembers) {
    if (known.card == card) return &known;
  }
  return nullptr;
}

std::string BillingLedger::handle(const std::string& request) {
  Json::Value root;
  if (!ParseJson(request, &root) || !root.isObject() || !root["type"].isInt()) {
    return BillingErrorAnswer(kBillingParamError);
  }
  const Json::Value& data = root["data"];
  // Asked for before the type is looked at, so even host infos, which reads nothing from data,
  // needs an object here.
  if (!data.isObject()) return BillingErrorAnswer(kBillingParamError);

  switch (root["type"].asInt()) {
    case kTypeHostInfos:
      return HostInfos(mComputers);
    case kTypeCardQuery:
      return cardQuery(data);
    case kTypeDeduction:
      return deduct(data);
    case kTypeTopUp:
      return topUp(data);
    default:
      return BillingErrorAnswer(kBillingParamError);
  }
}

std::string BillingLedger::cardQuery(const Json::Value& data) const {
  std::string name;
  if (!TextMember(data, "pcName", name) || name.empty()) {
    return BillingErrorAnswer(kBillingParamError);
  }
  for (const BillingComputer& computer : mComputers) {
    // An unknown computer and a known one with no card on it both leave the loop without an answer
    // and are reported as not logged on.
    if (computer.name == name && !computer.card.empty()) {
      Json::Value answer(Json::objectValue);
      answer["error"] = 0;
      answer["cardNum"] = computer.card;
      return Answer(std::move(answer));
    }
  }
  return BillingErrorAnswer(kBillingNotLoggedOn);
}

std::string BillingLedger::deduct(const Json::Value& data) {
  std::string card;
  std::string order;
  std::int64_t total = 0;
  if (!TextMember(data, "cardNum", card) || !TextMember(data, "sOrderNum", order) ||
      order.empty() || !DeductionTotal(data["infos"], total)) {
    return BillingErrorAnswer(kBillingParamError);
  }
  // The order of these checks decides which refusal is seen: a used number is reported even when
  // the card is unknown or the balance is too low.
  if (knowsOrder(order)) return BillingErrorAnswer(kBillingDuplicateOrder);
  BillingMember* member = findMember(card);
  if (member == nullptr) return BillingErrorAnswer(kBillingUnknownCard);
  // A balance equal to the total is enough: 1000 less 1000 leaves 0, while a total of 1001 is
  // refused.
  if (member->balance < total) return BillingErrorAnswer(kBillingBalanceTooLow);
  member->balance -= total;
  mOrders.insert(order);
  return Answer(MemberAnswer(*member));
}

std::string BillingLedger::topUp(const Json::Value& data) {
  std::string card;
  std::string order;
  std::int64_t money = 0;
  std::int64_t award = 0;
  std::int64_t deposit = 0;
  // Each amount may be absent and then counts as 0, so an award alone leaves the balance
  // unchanged. Negative amounts fail in AmountMember, so a top-up cannot lower a balance. The
  // deposit is read only so that a malformed one is refused.
  if (!TextMember(data, "cardNum", card) || !TextMember(data, "sOrderNum", order) ||
      order.empty() || !AmountMember(data, "money", 0, money) ||
      !AmountMember(data, "award", 0, award) || !AmountMember(data, "deposit", 0, deposit)) {
    return BillingErrorAnswer(kBillingParamError);
  }
  if (knowsOrder(order)) return BillingErrorAnswer(kBillingDuplicateOrder);
  BillingMember* member = findMember(card);
  if (member == nullptr) return BillingErrorAnswer(kBillingUnknownCard);
  // The deposit is not modelled: the service always sends 0.
  member->balance += money;
  member->award += award;
  mOrders.insert(order);
  return Answer(MemberAnswer(*member));
}

}  // namespace kqsim
