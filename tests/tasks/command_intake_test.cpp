// The intake's checks in their order, and bad input of every kind: each is
// dropped with its log line or refused with its code, never a crash.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/json.h"
#include "service/link/commands.h"
#include "service/tasks/charge_tasks.h"
#include "tests/support/log_capture.h"
#include "tests/tasks/task_harness.h"

namespace {

using testing_support::LogCapture;
using testing_support::TaskHarness;

// Hands whole command messages to the intake of a TaskHarness and judges the outcome from outside:
// the replies posted, the log lines, the requests that reached the scripted SDK and the tasks left
// in the registry. A table walks the checks from parsing to acceptance; the later tests cover the
// exact refusal text, duplicates found in the registry or the journal, and an empty key prefix.
// The helpers below build a message from the inside out, sealing a payload, quoting it and
// wrapping it in the forward envelope.
constexpr char kParseFailed[] = "[Error] parse chadapter message failed.";
constexpr char kUnknown[] = "[Error] receive unknown command message, skip it.";

std::string Sealed(const std::string& plaintext, const std::string& ip = "10.0.0.9") {
  return kqsim::EncryptCommandPayload(testing_support::kUnitKeyPrefix, ip, plaintext);
}

// The data goes in as raw JSON, so a caller can pass an object, a quoted text or a value of the
// wrong type.
std::string Forward(const std::string& data) {
  return R"({"type":"forward","event":"cwfzc","data":)" + data + "}";
}

// Both arguments are JSON fragments and carry their own quotes: "\"S1\"" gives a text, while null
// or 77 go in bare.
std::string WithProtected(const std::string& protectedJson, const std::string& sn = "\"S1\"") {
  return Forward(R"({"ip":"10.0.0.9","sn":)" + sn + R"(,"data":)" + protectedJson + "}");
}

// Escapes nothing, which is enough for Base64: it holds neither quotes nor backslashes.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Three outcomes are told apart: a code means refused with one reply, started means accepted with
// no reply yet, and neither means dropped.
struct IntakeCase {
  const char* name;
  std::string message;
  std::optional<int> code;  // the refusal's code; nothing: no reply
  std::string log;          // the last log line, when it matters
  bool started = false;     // a task was registered and sent its card query
};

// The rows follow the checks: unreadable messages and then unknown commands are dropped, an empty
// protected payload gives 1002, a failed decryption 1003 and a differing serial number 1004. The
// text "==" counts as a parse failure because decryptCommand throws on it. A payload of null
// decrypts to an empty serial number, which is not S1, hence 1004; the number 77 is read as the
// text "77" on both sides and matches.
std::vector<IntakeCase> Cases() {
  const std::string good = Sealed(R"({"host":"PC-01","sn":"S1","som":3})");
  return {
      {"not JSON", "{not json", std::nullopt, kParseFailed},
      {"data a text", Forward("\"text\""), std::nullopt, kParseFailed},
      {"root an array", "[1,2]", std::nullopt, kParseFailed},
      {"event an object", R"({"type":"forward","event":{},"data":{"sn":"S1"}})", std::nullopt,
       kParseFailed},
      {"ip an object", Forward(R"({"ip":{},"sn":"S1","data":"x"})"), std::nullopt, kParseFailed},
      {"sn an array", Forward(R"({"ip":"10.0.0.9","sn":["S1"],"data":"x"})"), std::nullopt,
       kParseFailed},
      {"protected payload an object", WithProtected("{}"), std::nullopt, kParseFailed},
      {"reward_amount an array",
       Forward(R"({"ip":"10.0.0.9","sn":"S1","data":"x","reward_amount":[]})"), std::nullopt,
       kParseFailed},
      {"protected payload ==", WithProtected("\"==\""), std::nullopt, kParseFailed},
      {"no event", R"({"type":"forward","data":{"sn":"S1","data":"x"}})", std::nullopt, kUnknown},
      {"empty sn", WithProtected("\"x\"", "\"\""), std::nullopt, kUnknown},
      {"null sn", WithProtected("\"x\"", "null"), std::nullopt, kUnknown},
      {"unknown command", R"({"type":"forward","event":"cxxxx","data":{"sn":"S1","data":"x"}})",
       std::nullopt, kUnknown},
      {"empty protected payload", WithProtected("\"\""), 1002,
       "[Error] command[cwfzc] app[10.0.0.9:2001] message param error."},
      {"null protected payload", WithProtected("null"), 1002, ""},
      {"protected payload a number", WithProtected("12345"), 1003,
       "[Error] command[cwfzc] app[10.0.0.9:2001] decrypt message failed."},
      {"one Base64 character", WithProtected("\"A\""), 1003, ""},
      {"a megabyte of Base64", WithProtected(Quoted(std::string(1 << 20, 'A'))), 1003, ""},
      {"sealed for another ip", WithProtected(Quoted(Sealed(R"({"sn":"S1"})", "10.0.0.8"))), 1003, ""},
      {"negative som", WithProtected(Quoted(Sealed(R"({"sn":"S1","som":-1})"))), 1003, ""},
      {"som a text", WithProtected(Quoted(Sealed(R"({"sn":"S1","som":"1"})"))), 1003, ""},
      {"payload sn differs", WithProtected(Quoted(Sealed(R"({"sn":"S2","som":1})"))), 1004,
       "[Error] command[cwfzc] app[10.0.0.9:2001] message serial no error."},
      {"payload null", WithProtected(Quoted(Sealed("null"))), 1004, ""},
      {"sn a number", WithProtected(Quoted(Sealed(R"({"sn":77,"som":1})")), "77"), std::nullopt, "",
       true},
      {"a megabyte host", WithProtected(Quoted(Sealed("{\"sn\":\"S1\",\"host\":\"" +
                                                      std::string(1 << 20, 'h') + "\"}"))),
       std::nullopt, "", true},
      {"accepted", WithProtected(Quoted(good)), std::nullopt, "", true},
  };
}

// The link routes exactly the commands the table has rows for.
TEST(CommandIntake, EveryRoutedCommandHasItsRowAndNoRowIsUnrouted) {
  for (const std::string_view name : kCommandNames) {
    const ChargeKind* kind = FindChargeKind(std::string(name));
    ASSERT_NE(kind, nullptr) << name;
    EXPECT_EQ(kind->command, name);
    EXPECT_NE(kind->make, nullptr);
  }
  for (const char* name : {"cspkk", "cwfzc", "cwfpj", "cwfxx", ""}) {
    EXPECT_EQ(FindChargeKind(name) != nullptr, IsAcceptedCommand(name)) << name;
  }
}

TEST(CommandIntake, BadInputIsDroppedOrRefusedInTheOrderOfTheChecks) {
  for (const IntakeCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so the last line belongs to this message; declared before the harness,
    // it also outlives it.
    LogCapture log;
    TaskHarness harness;
    harness.intake().onCommandMessage(c.message);
    const auto posted = harness.posted();
    // Fatal, since posted[0] is read next. An accepted command posts nothing here, because its
    // card query stays unanswered.
    ASSERT_EQ(posted.size(), c.code ? 1u : 0u);
    if (c.code) {
      Json::Value reply;
      ASSERT_TRUE(ParseJson(posted[0], &reply));
      EXPECT_EQ(reply["data"]["code"].asInt(), *c.code);
      // A refusal reports 0 even when the payload was decrypted and asked for 1, as in the case
      // with serial number S2.
      EXPECT_EQ(reply["data"]["som"].asInt(), 0);
      EXPECT_FALSE(reply["data"].isMember("reward"));
    }
    if (!c.log.empty()) {
      EXPECT_EQ(log.messages().back(), c.log);
    }
    // One request is the card query of a started task; a dropped or refused message must not reach
    // billing at all.
    EXPECT_EQ(harness.sdk().requests().size(), c.started ? 1u : 0u);
    EXPECT_EQ(harness.registry().size(), c.started ? 1u : 0u);
  }
}

TEST(CommandIntake, ARefusalNamesTheMessagesSerialNumberAndIpAndLogsAfterDecrypting) {
  LogCapture log;
  TaskHarness harness;
  // The envelope says S1 and the sealed payload S2; the reply below must name S1.
  harness.intake().onCommandMessage(WithProtected(Quoted(Sealed(R"({"sn":"S2","som":1,"reward_amount":9})")), "\"S1\""));
  ASSERT_EQ(harness.posted().size(), 1u);
  EXPECT_EQ(harness.posted()[0],
            R"({"data":{"cmd":"cwfzc_res","code":1004,"msg":"单号不一致","sn":"S1","som":0},)"
            R"("receiver":{"id":"2001","ips":["10.0.0.9"]},"sender":{"id":"2009","ip":"10.0.0.5"},)"
            R"("type":"forward"})");
  const auto lines = log.messages();
  // Guards the index below: with fewer than two lines, size() - 2 would wrap around.
  ASSERT_GE(lines.size(), 2u);
  // The award of 9 is known only from the sealed payload, so this line shows that decryption came
  // before the serial number check.
  EXPECT_EQ(lines[lines.size() - 2], "[Info] decrypt message award[9] .");
  EXPECT_EQ(lines.back(), "[Error] command[cwfzc] app[10.0.0.9:2001] message serial no error.");
}

TEST(CommandIntake, ASettledOrRunningSerialNumberIsADuplicate) {
  TaskHarness harness;
  // Running: the scripted SDK never answers the card query.
  harness.intake().onCommandMessage(TaskHarness::Message("cwfzc", "S1", 5));
  ASSERT_EQ(harness.registry().size(), 1u);
  // Another command with the same serial number: the duplicate check goes by the number alone.
  harness.intake().onCommandMessage(TaskHarness::Message("cwfpj", "S1", 5));
  // Settled: state 1 or 2 in the journal.
  harness.journal().addOrder({1, 0, "cwfzc", "S2", "PC", "10.0.0.9"});
  // The journal alone makes S2 a duplicate, as no task for it was ever registered here.
  harness.journal().updateOrderState("S2", 1, "x");
  harness.intake().onCommandMessage(TaskHarness::Message("cwfzc", "S2", 5));
  // Left in state 0: accepted again.
  harness.journal().addOrder({1, 0, "cwfzc", "S3", "PC", "10.0.0.9"});
  harness.intake().onCommandMessage(TaskHarness::Message("cspkk", "S3", 5));

  const auto posted = harness.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_NE(posted[0].find(R"("code":1005,"msg":"订单号重复","sn":"S1")"), std::string::npos);
  EXPECT_NE(posted[1].find(R"("code":1005,"msg":"订单号重复","sn":"S2")"), std::string::npos);
  // S1 and S3 are running; the two refused messages added no task.
  EXPECT_EQ(harness.registry().size(), 2u);
  EXPECT_EQ(harness.journal().countDoneOrders("S3"), 0);
  // Refusals are counted by their code like the tasks' results.
  EXPECT_NE(harness.metricsText().find("commands_total{code=\"1005\"} 2\n"), std::string::npos)
      << harness.metricsText();
}

// A task that ends while its serial number is being checked again: the
// registry is asked first, and the task leaves it only after its state is
// written, so one of the two checks always sees it.
TEST(CommandIntake, ATaskEndingBetweenTheDuplicateChecksIsStillADuplicate) {
  TaskHarness harness;
  harness.intake().onCommandMessage(TaskHarness::Message("cwfzc", "S1", 5));
  ASSERT_EQ(harness.registry().size(), 1u);
  // May run twice: once the card query has been answered, a further call finds nothing pending and
  // returns. The first answer makes the task send its top-up request, which the second answer
  // completes.
  const auto endTheTask = [&harness] {
    // Card, then the top-up; the confirmation finds no cloud: state 1, 1008.
    if (!harness.sdk().answerPending({0, R"({"data":{"error":0,"cardNum":"8801"}})"})) return;
    harness.sdk().answerPending({0, R"({"data":{"error":0}})"});
  };
  // If the journal were asked before the registry, the task could end here unseen by both: not yet
  // settled at the first check, already gone at the second.
  harness.intake().setBetweenDuplicateChecks(endTheTask);
  harness.intake().onCommandMessage(TaskHarness::Message("cwfzc", "S1", 5));
  endTheTask();  // when the seam was not reached

  const auto posted = harness.posted();
  ASSERT_EQ(posted.size(), 2u);
  // Counted rather than indexed, because the refusal and the first task's own result may be posted
  // in either order.
  const auto refused = std::count_if(posted.begin(), posted.end(), [](const std::string& text) {
    return text.find(R"("code":1005)") != std::string::npos;
  });
  EXPECT_EQ(refused, 1);
  // The card query and the top-up of the first command; a repeat taken as new would add a third
  // request.
  EXPECT_EQ(harness.sdk().requests().size(), 2u) << "billing was asked for the order twice";
  EXPECT_EQ(harness.journal().countDoneOrders("S1"), 1);
  EXPECT_EQ(harness.registry().size(), 0u);
}

// Without a prefix the key would be the MD5 of the client's address alone,
// which anyone can compute: a command sealed that way must not be carried out.
TEST(CommandIntake, WithoutAKeyPrefixEveryCommandIsRefusedAndBillingIsNeverCalled) {
  // Sealed with the very key an empty prefix would give the intake, so decryption would succeed if
  // it were tried; only a check of the prefix itself can refuse these.
  const auto sealedWithoutPrefix = [](const std::string& event, const std::string& sn) {
    return kqsim::BuildCommandMessage("", {event, sn, "10.0.0.9", "PC-01", 5, 2});
  };
  const struct {
    const char* name;
    std::string message;
    std::string command;
  } kCases[] = {
      {"top-up", sealedWithoutPrefix("cwfzc", "S1"), "cwfzc"},
      {"deduction", sealedWithoutPrefix("cspkk", "S2"), "cspkk"},
      {"award", sealedWithoutPrefix("cwfpj", "S3"), "cwfpj"},
      {"sealed under another prefix", TaskHarness::Message("cwfzc", "S4", 5), "cwfzc"},
      {"empty protected payload", WithProtected("\"\""), "cwfzc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TaskHarness harness;
    // Has to precede the message, which is handled under the prefix set at that moment.
    harness.useKeyPrefix("");
    harness.intake().onCommandMessage(c.message);
    const auto posted = harness.posted();
    ASSERT_EQ(posted.size(), 1u);
    Json::Value reply;
    ASSERT_TRUE(ParseJson(posted[0], &reply));
    // The empty protected payload also gets 1003 here, not its usual 1002, so the prefix is
    // checked before the payload.
    EXPECT_EQ(reply["data"]["code"].asInt(), 1003);
    EXPECT_EQ(reply["data"]["som"].asInt(), 0);
    // The code is shared with a failed decryption; the log line is what tells a missing prefix
    // from a wrong key.
    EXPECT_EQ(log.messages().back(), "[Error] command[" + c.command +
                                         "] app[10.0.0.9:2001] refused: no command key is set "
                                         "(command_key_prefix is empty).");
    EXPECT_TRUE(harness.sdk().requests().empty());
    EXPECT_EQ(harness.registry().size(), 0u);
  }
}

}  // namespace
