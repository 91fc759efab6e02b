// The state of the simulated billing server and the requests it carries out:
// computers (name, ip, card logged on), members (card, balance, award
// balance) and the order numbers already used. No I/O and no locking: the
// simulator holds its lock around every call.
//
// Requests are texts {"type":n,"data":{...}}; answers are texts
// {"data":{"error":e,...}} with e = 0 on success:
//   type 4   host infos       -> "infos": [{"cardNum","ip","pcName"}] for every computer
//   type 1   card query       data "pcName"           -> "cardNum"; 0x1000000E when no card is on
//   type 2   deduction        data "cardNum", "sOrderNum", "nOrderTime", "infos":
//                             [{"nCBType","sCommodity","nCommodityCount","nMoney"}];
//                             takes the sum of nMoney * nCommodityCount from the balance
//   type 10  top-up / award   data "cardNum", "sOrderNum", "deposit", "money", "award",
//                             "allow_ward"; adds money to the balance, award to the award balance
// Types 2 and 10 answer "cardNum", "balance" and "awardBalance" after the
// change. Refusals: a used order number 0x2000001E, a balance too low
// 0x10000013, an unknown card 0x1000001F, anything malformed 0x10000004. A
// refused order number stays free, so the order may be sent again.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace kqsim {

inline constexpr std::uint32_t kBillingParamError = 0x10000004;
inline constexpr std::uint32_t kBillingNotLoggedOn = 0x1000000E;
inline constexpr std::uint32_t kBillingBalanceTooLow = 0x10000013;
inline constexpr std::uint32_t kBillingUnknownCard = 0x1000001F;
inline constexpr std::uint32_t kBillingWrongKey = 0x2000001A;
inline constexpr std::uint32_t kBillingDuplicateOrder = 0x2000001E;

struct BillingComputer {
  std::string name;  // "pcName"
  std::string ip;
  std::string card;  // empty: no member logged on
  bool operator==(const BillingComputer& other) const {
    return name == other.name && ip == other.ip && card == other.card;
  }
};

struct BillingMember {
  std::string card;
  std::int64_t balance = 0;
  std::int64_t award = 0;
  bool operator==(const BillingMember& other) const {
    return card == other.card && balance == other.balance && award == other.award;
  }
};

class BillingLedger final {
 public:
  // Replaces the whole state with a seed:
  //   {"computers":[{"pcName":"PC-01","ip":"10.0.0.11","cardNum":"8801"}],
  //    "members":[{"cardNum":"8801","balance":1000,"award":0}],
  //    "orders":["SN-1"]}
  // Every member is optional. False, with the reason in *why and the state
  // unchanged, when the text is not such a seed.
  bool seed(const std::string& json, std::string* why = nullptr);

  // Adds the computer, or replaces the one of that name in its place.
  void setComputer(const BillingComputer& computer);
  void removeComputer(const std::string& name);
  void setMember(const BillingMember& member);

  std::vector<BillingComputer> computers() const { return mComputers; }
  std::optional<BillingMember> member(const std::string& card) const;
  bool knowsOrder(const std::string& orderNumber) const { return mOrders.count(orderNumber) != 0; }

  // Carries out one request and returns the answer text.
  std::string handle(const std::string& request);

 private:
  std::string cardQuery(const Json::Value& data) const;
  std::string deduct(const Json::Value& data);
  std::string topUp(const Json::Value& data);
  BillingMember* findMember(const std::string& card);

  std::vector<BillingComputer> mComputers;
  std::vector<BillingMember> mMembers;
  std::set<std::string> mOrders;
};

// The "type" of a request text; nullopt when there is none.
std::optional<int> BillingRequestType(const std::string& request);
// {"data":{"error":code}}
std::string BillingErrorAnswer(std::uint32_t code);

}  // namespace kqsim
