// Forwarded commands through the real service program: each reply code
// with its exact reply, its journal row, and what reached the billing SDK
// and the cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

#include "common/host.h"
#include "tests/e2e/command_site.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandSite;
using testing_support::JournalRow;
using testing_support::SiteCommand;
using testing_support::kSiteKeyPrefix;

// PC-01 has a card with ample balance, PC-02 has no card, and card 880003 on PC-03 holds 10, too
// little for the deduction of 300 that has to end in 1007.
constexpr char kSeed[] = R"({
  "computers": [
    {"pcName": "PC-01", "ip": "10.9.0.1", "cardNum": "880001"},
    {"pcName": "PC-02", "ip": "10.9.0.2", "cardNum": ""},
    {"pcName": "PC-03", "ip": "10.9.0.3", "cardNum": "880003"}
  ],
  "members": [
    {"cardNum": "880001", "balance": 100000, "award": 0},
    {"cardNum": "880003", "balance": 10, "award": 0}
  ]
})";

// A journal whose insert of one serial number fails, as a full or broken
// database would fail it.
const std::string kJournalWithTrap =
    std::string(testing_support::kOrderTableSql) +
    "create trigger refuse_order before insert on tOrder when new.sn = 'SN-DB-FAIL' "
    "begin select raise(abort, 'refused'); end;";

// Each command that gets as far as billing first asks for the card on its PC with this text.
// Requests are compared as whole texts, so the member order matters.
constexpr char kCardQuery1[] = R"({"data":{"nCBType":1,"pcName":"PC-01"},"type":1})";
constexpr char kCardQuery2[] = R"({"data":{"nCBType":1,"pcName":"PC-02"},"type":1})";
constexpr char kCardQuery3[] = R"({"data":{"nCBType":1,"pcName":"PC-03"},"type":1})";

// Only quotes and backslashes are escaped, so a"b becomes "a\"b"; Chinese text passes byte for
// byte.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The exact reply text, written out member by member in ascending order.
std::string Reply(const std::string& command, int code, const std::string& msg,
                  std::optional<int> reward, const std::string& sn, unsigned som,
                  const std::string& ip) {
  // The optional is tested for presence, not value, so a reward of 0 is still written. Replies
  // 1000 and 1002 to 1005 have no reward member; the others carry one, 0 when the command named
  // none.
  const std::string data = "{\"cmd\":\"" + command + "_res\",\"code\":" + std::to_string(code) +
                           ",\"msg\":" + Quoted(msg) +
                           (reward ? ",\"reward\":" + std::to_string(*reward) : "") +
                           ",\"sn\":\"" + sn + "\",\"som\":" + std::to_string(som) + "}";
  return "{\"data\":" + data + ",\"receiver\":{\"id\":\"2001\",\"ips\":[\"" + ip +
         "\"]},\"sender\":{\"id\":\"2009\",\"ip\":\"" + GetLocalIpv4() + "\"},\"type\":\"forward\"}";
}

std::string Deduction(const std::string& sn, const std::string& card, unsigned money) {
  return R"({"data":{"cardNum":")" + card + R"(","infos":[{"nCBType":7,"nCommodityCount":1,"nMoney":)" +
         std::to_string(money) +
         R"x(,"sCommodity":"(\u7fe0\u9e2e\u5546\u54c1\u5361\u6263)"}],"nOrderTime":T,"sOrderNum":")x" +
         sn + R"("},"type":2})";
}

// Top-ups and awards share this request. A cwfzc with som 500 and reward 50 gives money 500 and
// award 50; a cwfpj with som 70 and reward 5 gives money 0 and award 70, and its 5 shows up in the
// reply and the journal instead.
std::string TopUp(const std::string& sn, const std::string& card, unsigned money, unsigned award) {
  return R"({"data":{"allow_ward":false,"award":)" + std::to_string(award) + R"(,"cardNum":")" +
         card + R"(","deposit":0,"money":)" + std::to_string(money) + R"(,"sOrderNum":")" + sn +
         R"("},"type":10})";
}

std::string SpendBody(const std::string& sn, unsigned som, const std::string& card) {
  return "{\"order_sn\":\"" + sn + "\", \"paid_amount\":" + std::to_string(som) +
         ", \"net_card_no\":\"" + card + "\"}";
}

std::string ChargedBody(const std::string& sn, const std::string& card) {
  return "{\"sn\":\"" + sn + "\", \"net_card_no\":\"" + card + "\"}";
}

// The deduction's time changes with every run.
std::string WithoutTime(const std::string& request) {
  static const std::regex time("\"nOrderTime\":[0-9]+");
  return std::regex_replace(request, time, "\"nOrderTime\":T");
}

// The outer message keeps the command's own address and serial number, while the encrypted part
// can be given others. Another address makes decoding fail (1003); another serial number decodes
// but then disagrees with the outer one (1004).
std::string Sealed(const kqsim::RelayCommand& command, const std::string& sealedForIp,
                   const std::string& payloadSn) {
  kqsim::RelayCommand inner = command;
  inner.sn = payloadSn;
  return kqsim::BuildForwardMessage(
      command.event, command.sn, command.ip,
      kqsim::EncryptCommandPayload(kSiteKeyPrefix, sealedForIp, kqsim::BuildCommandPayload(inner)));
}

struct CloudCall {
  std::string path;
  std::string body;
};

// The before hook runs ahead of the command, and after runs between the reply and the checks of
// sdk and cloud. So after can both undo faults and wait for work still under way.
struct CommandCase {
  const char* name;
  std::function<void(CommandSite&)> before;
  kqsim::RelayCommand command;
  std::string raw;  // sent instead of the encrypted command when not empty
  // Serves twice: its code and serial number pick the message to wait for, then the whole text is
  // compared.
  std::string reply;
  std::vector<std::string> sdk;  // billing requests of the case, in order
  std::vector<CloudCall> cloud;
  std::function<void(CommandSite&)> after;
  std::optional<JournalRow> row;  // the sn's row at the end (later cases may replace it)
};

void SendSlowTopUp(CommandSite& site) {
  site.billing().setFault(10, kqsim::BillingFault::delayed(1500ms));
  const std::size_t from = site.billing().requests().size();
  ASSERT_TRUE(site.relay().sendCommand(SiteCommand("cwfzc", "SN-SLOW", 1, 40)));
  ASSERT_TRUE(site.billing().waitForRequest(
      [](const kqsim::BillingRequestRecord& r) { return r.type == 10; }, 10s, from));
}

// The first order still has to succeed after its duplicate was refused. Its success reply follows
// the cloud call, so after this wait that call is there for the checks.
void AwaitSlowTopUp(CommandSite& site) {
  const std::string done = Reply("cwfzc", 0, "(充值成功)", 0, "SN-SLOW", 40, "10.9.0.1");
  EXPECT_TRUE(site.relay().waitForMessage([&](const std::string& m) { return m == done; }, 15s));
  site.billing().clearFaults();
}

std::vector<CommandCase> Cases() {
  const std::string ip1 = "10.9.0.1";
  const std::string noCard = R"({"data":{"error":(未上机)}})";
  return {
      {"deduction succeeds", nullptr, SiteCommand("cspkk", "SN-SPKK-OK", 1, 300), "",
       Reply("cspkk", 0, "(卡扣成功)", 0, "SN-SPKK-OK", 300, ip1),
       {kCardQuery1, Deduction("SN-SPKK-OK", "880001", 300)},
       {{kqsim::kCloudSpendPath, SpendBody("SN-SPKK-OK", 300, "880001")}}, nullptr,
       JournalRow{"SN-SPKK-OK", 2, "(卡扣成功)", "880001", 0}},
      {"top-up succeeds", nullptr, SiteCommand("cwfzc", "SN-WFZC-OK", 1, 500, 50), "",
       Reply("cwfzc", 0, "(充值成功)", 50, "SN-WFZC-OK", 500, ip1),
       {kCardQuery1, TopUp("SN-WFZC-OK", "880001", 500, 50)},
       {{kqsim::kCloudChargedPath, ChargedBody("SN-WFZC-OK", "880001")}}, nullptr,
       JournalRow{"SN-WFZC-OK", 2, "(充值成功)", "880001", 50}},
      {"award succeeds", nullptr, SiteCommand("cwfpj", "SN-WFPJ-OK", 1, 70, 5), "",
       Reply("cwfpj", 0, "(派奖成功)", 5, "SN-WFPJ-OK", 70, ip1),
       {kCardQuery1, TopUp("SN-WFPJ-OK", "880001", 0, 70)},
       {{kqsim::kCloudChargedPath, ChargedBody("SN-WFPJ-OK", "880001")}}, nullptr,
       JournalRow{"SN-WFPJ-OK", 2, "(派奖成功)", "880001", 5}},
      {"1000 journal insert fails", nullptr, SiteCommand("cwfzc", "SN-DB-FAIL", 1, 10), "",
       Reply("cwfzc", 1000, "数据库错误", std::nullopt, "SN-DB-FAIL", 0, ip1), {}, {}, nullptr,
       std::nullopt},
      {"1002 no protected payload", nullptr, {}, kqsim::BuildForwardMessage("cwfzc", "SN-EMPTY", ip1, ""),
       Reply("cwfzc", 1002, "参数错误", std::nullopt, "SN-EMPTY", 0, ip1), {}, {}, nullptr,
       std::nullopt},
      {"1003 sealed for another ip", nullptr, {},
       Sealed(SiteCommand("cwfzc", "SN-OTHER-IP", 1, 10), "10.9.0.99", "SN-OTHER-IP"),
       Reply("cwfzc", 1003, "解码失败", std::nullopt, "SN-OTHER-IP", 0, ip1), {}, {}, nullptr,
       std::nullopt},
      {"1004 serial numbers differ", nullptr, {},
       Sealed(SiteCommand("cspkk", "SN-OUTER", 1, 10), ip1, "SN-INNER"),
       Reply("cspkk", 1004, "单号不一致", std::nullopt, "SN-OUTER", 0, ip1), {}, {}, nullptr,
       std::nullopt},
      {"1005 settled order", nullptr, SiteCommand("cwfzc", "SN-WFZC-OK", 1, 500, 50), "",
       Reply("cwfzc", 1005, "订单号重复", std::nullopt, "SN-WFZC-OK", 0, ip1), {}, {}, nullptr,
       JournalRow{"SN-WFZC-OK", 2, "(充值成功)", "880001", 50}},
      {"1005 task still running", SendSlowTopUp, SiteCommand("cwfzc", "SN-SLOW", 1, 40), "",
       Reply("cwfzc", 1005, "订单号重复", std::nullopt, "SN-SLOW", 0, ip1),
       {kCardQuery1, TopUp("SN-SLOW", "880001", 40, 0)},
       {{kqsim::kCloudChargedPath, ChargedBody("SN-SLOW", "880001")}}, AwaitSlowTopUp,
       JournalRow{"SN-SLOW", 2, "(充值成功)", "880001", 0}},
      {"1006 no card logged on", nullptr, SiteCommand("cwfzc", "SN-NOCARD", 2, 10), "",
       Reply("cwfzc", 1006, "({卡号解析出错:0|" + noCard + "})", 0, "SN-NOCARD", 0, "10.9.0.2"),
       {kCardQuery2}, {}, nullptr,
       JournalRow{"SN-NOCARD", 0, "({卡号解析出错:0|" + noCard + "})", "", 0}},
      {"1006 no card logged on, deduction texts", nullptr,
       SiteCommand("cspkk", "SN-NOCARD-SPKK", 2, 10), "",
       Reply("cspkk", 1006, "(卡号解析出错:0|" + noCard + ")", 0, "SN-NOCARD-SPKK", 0, "10.9.0.2"),
       {kCardQuery2}, {}, nullptr,
       JournalRow{"SN-NOCARD-SPKK", 0, "(卡号解析出错:0|" + noCard + ")", "", 0}},
      {"1006 card query times out",
       [](CommandSite& site) {
         site.billing().setFault(1, kqsim::BillingFault::callbackCode(0x50000001));
       },
       SiteCommand("cwfpj", "SN-CARD-TIMEOUT", 1, 10, 3), "",
       Reply("cwfpj", 1006, "({获取卡号失败:(响应超时)|})", 3, "SN-CARD-TIMEOUT", 0, ip1),
       {kCardQuery1}, {}, [](CommandSite& site) { site.billing().clearFaults(); },
       JournalRow{"SN-CARD-TIMEOUT", 0, "({获取卡号失败:(响应超时)|})", "", 3}},
      {"1007 balance too low", nullptr, SiteCommand("cspkk", "SN-POOR", 3, 300), "",
       Reply("cspkk", 1007, R"((商品卡扣失败:0|{"data":{"error":(余额不足)}}))", 0, "SN-POOR", 0,
             "10.9.0.3"),
       {kCardQuery3, Deduction("SN-POOR", "880003", 300)}, {}, nullptr,
       JournalRow{"SN-POOR", 0, R"((商品卡扣失败:0|{"data":{"error":(余额不足)}}))", "880003", 0}},
      {"1008 cloud answers status 0",
       [](CommandSite& site) {
         site.cloud().setReply(kqsim::kCloudChargedPath, kqsim::CloudReply::answer(200, R"({"status":0})"));
       },
       SiteCommand("cwfzc", "SN-CLOUD-0", 1, 20, 2), "",
       Reply("cwfzc", 1008, "(访问中心接口失败:0)", 2, "SN-CLOUD-0", 0, ip1),
       {kCardQuery1, TopUp("SN-CLOUD-0", "880001", 20, 2)},
       {{kqsim::kCloudChargedPath, ChargedBody("SN-CLOUD-0", "880001")}},
       [](CommandSite& site) { site.cloud().resetReplies(); },
       JournalRow{"SN-CLOUD-0", 1, "(访问中心接口失败:0)", "880001", 2}},
      {"1008 cloud answers 500 to the deduction",
       [](CommandSite& site) {
         site.cloud().setReply(kqsim::kCloudSpendPath, kqsim::CloudReply::answer(500, "oops"));
       },
       SiteCommand("cspkk", "SN-CLOUD-500", 1, 30), "",
       Reply("cspkk", 1008, "(访问中心接口失败:500)", 0, "SN-CLOUD-500", 0, ip1),
       {kCardQuery1, Deduction("SN-CLOUD-500", "880001", 30)},
       {{kqsim::kCloudSpendPath, SpendBody("SN-CLOUD-500", 30, "880001")}},
       [](CommandSite& site) { site.cloud().resetReplies(); },
       JournalRow{"SN-CLOUD-500", 1, "(访问中心接口失败:500)", "880001", 0}},
      {"1005 charged but not confirmed", nullptr, SiteCommand("cwfzc", "SN-CLOUD-0", 1, 20, 2), "",
       Reply("cwfzc", 1005, "订单号重复", std::nullopt, "SN-CLOUD-0", 0, ip1), {}, {}, nullptr,
       JournalRow{"SN-CLOUD-0", 1, "(访问中心接口失败:0)", "880001", 2}},
      {"an order left in state 0 may come again",
       [](CommandSite& site) { site.billing().setComputer({"PC-02", "10.9.0.2", "880001"}); },
       SiteCommand("cwfzc", "SN-NOCARD", 2, 10), "",
       Reply("cwfzc", 0, "(充值成功)", 0, "SN-NOCARD", 10, "10.9.0.2"),
       {kCardQuery2, TopUp("SN-NOCARD", "880001", 10, 0)},
       {{kqsim::kCloudChargedPath, ChargedBody("SN-NOCARD", "880001")}}, nullptr,
       JournalRow{"SN-NOCARD", 2, "(充值成功)", "880001", 0}},
      {"1001 billing SDK not connected",
       [](CommandSite& site) {
         site.billing().stop();
         ASSERT_TRUE(testing_support::WaitUntil([&] { return !site.sdkUp(); }, 15s));
       },
       SiteCommand("cwfzc", "SN-NOSDK", 1, 10, 1), "",
       Reply("cwfzc", 1001, "(计费SDK断开连接)", 1, "SN-NOSDK", 0, ip1), {}, {}, nullptr,
       JournalRow{"SN-NOSDK", 0, "(计费SDK断开连接)", "", 1}},
  };
}

std::vector<std::string> SdkRequestsSince(CommandSite& site, std::size_t from) {
  std::vector<std::string> texts;
  const auto all = site.billing().requests();
  for (std::size_t i = from; i < all.size(); ++i) {
    // Polls come at their own pace, so counting them would make the list vary from run to run.
    if (all[i].type != 4) texts.push_back(WithoutTime(all[i].text));  // host polls aside
  }
  return texts;
}

void CheckCloudSince(CommandSite& site, std::size_t from, const std::vector<CloudCall>& expected) {
  std::vector<kqsim::CloudRequestRecord> calls;
  const auto all = site.cloud().requests();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].path != kqsim::kCloudConfigPath) calls.push_back(all[i]);
  }
  // This check is fatal because the loop reads expected[i] for each call and would run past its
  // end if there were more calls.
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].path, expected[i].path);
    EXPECT_EQ(calls[i].body, expected[i].body);
    EXPECT_EQ(calls[i].header("Content-Type"), "application/json");
    EXPECT_TRUE(calls[i].identityOk) << "nid and token of the cafe";
  }
}

// A reply to the same serial number with the same code.
std::string ReplyKey(const std::string& text) {
  static const std::regex code("\"code\":([0-9]+)");
  static const std::regex sn("\"sn\":\"([^\"]*)\"");
  std::smatch codeMatch;
  std::smatch snMatch;
  // A message without "_res", a code or a serial number is no reply and gives an empty key; a 1005
  // reply to SN-SLOW gives "1005/SN-SLOW".
  if (text.find("_res\"") == std::string::npos || !std::regex_search(text, codeMatch, code) ||
      !std::regex_search(text, snMatch, sn)) {
    return "";
  }
  return codeMatch[1].str() + "/" + snMatch[1].str();
}

bool SameReplyKey(const std::string& text, const std::string& expected) {
  const std::string key = ReplyKey(text);
  // Two texts that are not replies both give an empty key and would otherwise count as equal.
  return !key.empty() && key == ReplyKey(expected);
}

void RunCase(CommandSite& site, const CommandCase& c) {
  SCOPED_TRACE(c.name);
  // The three positions are taken ahead of the before hook, so what the hook causes counts towards
  // the case: the top-up sent by SendSlowTopUp is in its expected sdk and cloud lists.
  const std::size_t relayFrom = site.relay().messages().size();
  const std::size_t sdkFrom = site.billing().requests().size();
  const std::size_t cloudFrom = site.cloud().requestCount();
  if (c.before) c.before(site);
  // An ASSERT inside a hook only leaves the hook, so its failure is caught here. The call covers
  // the whole test: once a case has failed fatally, later ones stop here too, after their hook.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(c.raw.empty() ? site.relay().sendCommand(c.command) : site.relay().sendText(c.raw));
  // Matching on code and serial number alone lets a reply with another message or amount show up
  // as a difference in the comparison below, not as a timeout after 15 s.
  const auto reply = site.relay().waitForMessage(
      [&](const std::string& text) { return SameReplyKey(text, c.reply); }, 15s, relayFrom);
  ASSERT_TRUE(reply) << site.service().describe();
  EXPECT_EQ(*reply, c.reply);
  if (c.after) c.after(site);
  EXPECT_EQ(SdkRequestsSince(site, sdkFrom), c.sdk);
  CheckCloudSince(site, cloudFrom, c.cloud);
}

TEST(CommandRoad, EveryReplyCodeWithItsReplyJournalRowSdkAndCloudRequests) {
  CommandSite site;
  std::string why;
  ASSERT_TRUE(site.start(kSeed, &why, kJournalWithTrap)) << why;
  std::map<std::string, std::optional<JournalRow>> rows;
  for (const CommandCase& c : Cases()) {
    RunCase(site, c);
    if (c.row) rows[c.row->sn] = c.row;
  }
  ASSERT_TRUE(site.stopService());
  std::vector<JournalRow> expected;
  for (const auto& entry : rows) expected.push_back(*entry.second);
  EXPECT_EQ(testing_support::ReadJournal(site.journalFile()), expected);
}

// Without a prefix the key is the MD5 of the client's address alone, which
// anyone can compute: the service carries out no command then.
TEST(CommandRoad, WithoutACommandKeyPrefixEveryCommandIsRefusedBeforeBilling) {
  CommandSite site;
  site.setKeyPrefix("");
  std::string why;
  ASSERT_TRUE(site.start(kSeed, &why)) << why;
  const std::size_t before = site.billing().requests().size();
  const std::vector<std::string> events = {"cwfzc", "cspkk", "cwfpj"};
  for (const std::string& event : events) {
    const std::string sn = "SN-NOKEY-" + event;
    ASSERT_TRUE(site.relay().sendCommand(SiteCommand(event, sn, 1, 40, 5)));
    const std::string refused = Reply(event, 1003, "解码失败", std::nullopt, sn, 0, "10.9.0.1");
    EXPECT_TRUE(site.relay().waitForMessage([&](const std::string& m) { return m == refused; }, 10s))
        << event;
  }
  const auto requests = site.billing().requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].text, kCardQuery1) << "billing was asked for a command's card";
  }
  ASSERT_TRUE(site.stopService());
  int refusals = 0;
  for (const std::string& entry : site.tree().logEntries()) {
    refusals += entry.find("[Error] command[") != std::string::npos &&
                entry.find("refused: no command key is set") != std::string::npos;
  }
  EXPECT_EQ(refusals, 3);
  EXPECT_TRUE(testing_support::ReadJournal(site.journalFile()).empty());
}

// A slow cloud must not hold the billing SDK's callback thread: with every
// confirmation answered after 4 s, 20 orders in flight end in about 4 s,
// not one after the other (80 s).
TEST(CommandRoad, SlowCloudConfirmationsRunSideBySide) {
  CommandSite site;
  std::string why;
  ASSERT_TRUE(site.start(kSeed, &why)) << why;
  kqsim::CloudReply slow = kqsim::CloudReply::answer(200, R"({"status":200})");
  slow.delay = 4s;
  site.cloud().setReply(kqsim::kCloudChargedPath, slow);

  constexpr int kOrders = 20;
  const std::size_t from = site.relay().messages().size();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kOrders; ++i) {
    ASSERT_TRUE(site.relay().sendCommand(SiteCommand("cwfzc", "SN-BULK-" + std::to_string(i), 1, 1)));
  }
  for (int i = 0; i < kOrders; ++i) {
    const std::string sn = "SN-BULK-" + std::to_string(i);
    const std::string done = Reply("cwfzc", 0, "(充值成功)", 0, sn, 1, "10.9.0.1");
    EXPECT_TRUE(site.relay().waitForMessage([&](const std::string& m) { return m == done; }, 30s, from))
        << sn;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 4s);
  EXPECT_LT(elapsed, 9s) << "confirmations waited for each other";
}

// "/change" while billing takes 2 s to answer a payment: the restart waits
// for that answer, so the order ends exactly as it would have without it.
TEST(CommandRoad, ARestartWhileAPaymentWaitsAtBillingEndsItAsWithoutTheRestart) {
  CommandSite site;
  std::string why;
  ASSERT_TRUE(site.start(kSeed, &why)) << why;
  struct RestartCase {
    const char* event;
    const char* sn;
    int type;
    unsigned som;
    int reward;
    const char* success;
  };
  const RestartCase cases[] = {
      {"cwfzc", "SN-RESTART-WFZC", 10, 500, 50, "(充值成功)"},
      {"cspkk", "SN-RESTART-SPKK", 2, 300, 0, "(卡扣成功)"},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.event);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return site.sdkUp(); }, 15s));
    const std::int64_t balance = site.billing().member("880001")->balance;
    site.billing().setFault(c.type, kqsim::BillingFault::delayed(2s));
    const std::size_t sdkFrom = site.billing().requests().size();
    const std::size_t relayFrom = site.relay().messages().size();
    ASSERT_TRUE(site.relay().sendCommand(SiteCommand(c.event, c.sn, 1, c.som, c.reward)));
    ASSERT_TRUE(site.billing().waitForRequest(
        [&](const kqsim::BillingRequestRecord& r) { return r.type == c.type; }, 10s, sdkFrom));

    httplib::Client control("127.0.0.1", site.tree().httpPort());
    control.set_read_timeout(30, 0);
    const auto changed = control.Get("/change");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    const std::string done = Reply(c.event, 0, c.success, c.reward, c.sn, c.som, "10.9.0.1");
    const auto reply = site.relay().waitForMessage(
        [&](const std::string& text) { return SameReplyKey(text, done); }, 15s, relayFrom);
    ASSERT_TRUE(reply) << site.service().describe();
    EXPECT_EQ(*reply, done);
    site.billing().clearFaults();
    int payments = 0;
    for (const auto& request : site.billing().requests()) {
      payments += request.type == c.type && request.text.find(c.sn) != std::string::npos;
    }
    EXPECT_EQ(payments, 1);
    EXPECT_NE(site.billing().member("880001")->balance, balance);
  }
  ASSERT_TRUE(site.stopService());
  for (const JournalRow& row : testing_support::ReadJournal(site.journalFile())) {
    EXPECT_EQ(row.state, 2) << row;
  }
}

}  // namespace
