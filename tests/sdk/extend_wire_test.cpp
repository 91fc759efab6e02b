// The line protocol between the SDK stand-in and the billing simulator, and
// the simulator's seeding, without sockets.
#include "sdk/extend_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/billing/billing_ledger.h"

namespace {

using kqextend::DecodeWire;
using kqextend::EncodeWire;
using kqextend::LineBuffer;
using kqextend::WireMessage;
using kqextend::WireOp;

// Unused fields are passed as empty or zero. The round-trip test compares all five fields, so what
// an op leaves off the wire must come back from decoding as exactly these defaults.
WireMessage Message(WireOp op, std::string key, std::uint64_t id, std::string text,
                    std::uint32_t code) {
  WireMessage message;
  message.op = op;
  message.key = std::move(key);
  message.id = id;
  message.text = std::move(text);
  message.code = code;
  return message;
}

TEST(ExtendWireTest, EveryMessageSurvivesTheTripAsOneLine) {
  // The values are picked to strain the encoding: a key with a two-byte UTF-8 letter and quotes,
  // an id of 2^64 - 1 that no signed integer or double holds exactly, and text with real line
  // breaks. Answer appears with text, with empty text and with a code, since an empty answer must
  // stay distinct from an error.
  const WireMessage kCases[] = {
      Message(WireOp::Hello, "k\xC3\xA9y \"1\"", 0, "", 0),
      Message(WireOp::Welcome, "", 0, "", 0),
      Message(WireOp::Refused, "", 0, "", 0x2000001A),
      Message(WireOp::Request, "", 18446744073709551615ULL, "{\"type\":1,\"data\":{\"a\":\"x\\ny\"}}", 0),
      Message(WireOp::Answer, "", 7, "line one\nline two\r\n\xE4\xB8\xAD", 0),
      Message(WireOp::Answer, "", 8, "", 0),
      Message(WireOp::Answer, "", 9, "", 0x50000002),
  };
  for (const WireMessage& sent : kCases) {
    const std::string line = EncodeWire(sent);
    // The first newline must also be the last character. A raw newline inside the text would make
    // the reader split one message into two.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    const auto received = DecodeWire(line.substr(0, line.size() - 1));
    ASSERT_TRUE(received.has_value()) << line;
    EXPECT_EQ(received->op, sent.op) << line;
    EXPECT_EQ(received->key, sent.key) << line;
    EXPECT_EQ(received->id, sent.id) << line;
    EXPECT_EQ(received->text, sent.text) << line;
    EXPECT_EQ(received->code, sent.code) << line;
  }
}

TEST(ExtendWireTest, RejectsWhatIsNotAMessage) {
  // Besides broken JSON and unknown ops, these leave out or mistype a field their op requires. An
  // answer needs either text or a nonzero code, so code 0 without text is rejected, and an id must
  // be a non-negative number, so both -1 and "1" fail.
  const char* const kCases[] = {
      "",
      "not json",
      "[1]",
      R"({"op":"greet"})",
      R"({"op":7})",
      R"({"key":"k"})",
      R"({"op":"hello"})",
      R"({"op":"refused"})",
      R"({"op":"request","text":"t"})",
      R"({"op":"request","id":-1,"text":"t"})",
      R"({"op":"request","id":1,"text":5})",
      R"({"op":"answer","id":1})",
      R"({"op":"answer","id":1,"code":0})",
      R"({"op":"answer","id":"1","text":""})",
  };
  for (const char* line : kCases) EXPECT_FALSE(DecodeWire(line).has_value()) << line;
}

TEST(ExtendWireTest, LinesComeOutWholeWhereverTheStreamIsCut) {
  const std::string stream = EncodeWire(Message(WireOp::Welcome, "", 0, "", 0)) +
                             EncodeWire(Message(WireOp::Answer, "", 1, "a\nb", 0)) + "\n" +
                             EncodeWire(Message(WireOp::Answer, "", 2, "", 10));
  // Fields an op does not use are absent from the line, and an answer with a code carries no text.
  // In the raw string, \n is a backslash and an n, the escaped form of the line break. The lone
  // newline in the stream comes out as an empty line and is not skipped.
  const std::vector<std::string> expected = {
      R"({"op":"welcome"})", R"({"id":1,"op":"answer","text":"a\nb"})", "",
      R"({"code":10,"id":2,"op":"answer"})"};
  // The first cut visits every offset and the second moves on from it in steps of 7, so the three
  // pieces may be empty, end inside an escape or fall right beside a newline.
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); second += 7) {
      LineBuffer buffer;
      std::vector<std::string> lines;
      for (const auto& [from, to] : {std::pair{std::size_t{0}, first}, std::pair{first, second},
                                     std::pair{second, stream.size()}}) {
        // Lines are drained after each piece, so an unfinished tail has to stay in the buffer
        // until the next append completes it.
        buffer.input().append(stream, from, to - from);
        while (auto line = buffer.nextLine()) lines.push_back(*line);
      }
      ASSERT_EQ(lines, expected) << "cut at " << first << " and " << second;
    }
  }
}

TEST(ExtendWireTest, AnUnendedLineOverTheLimitIsAnOverflow) {
  // With a limit of 8, a finished line of exactly 8 bytes still comes out, its newline not
  // counted, while 9 bytes without an end are too many.
  LineBuffer buffer(8);
  buffer.input() = "12345678\n123456789";
  EXPECT_EQ(buffer.nextLine(), "12345678");
  EXPECT_FALSE(buffer.nextLine().has_value());
  EXPECT_TRUE(buffer.overflow());
  buffer.clear();
  EXPECT_FALSE(buffer.overflow());
}

TEST(BillingLedgerTest, SeedsReplaceTheStateOrLeaveItAlone) {
  kqsim::BillingLedger ledger;
  // Optional fields are left out on purpose: PC-02 has no card and becomes an empty string, and
  // member 8802 has no amounts and gets 0 for both.
  ASSERT_TRUE(ledger.seed(R"({
    "computers": [{"pcName": "PC-01", "ip": "10.0.0.11", "cardNum": "8801"},
                  {"pcName": "PC-02", "ip": "10.0.0.12"}],
    "members": [{"cardNum": "8801", "balance": 1000, "award": 5}, {"cardNum": "8802"}],
    "orders": ["SN-OLD"]})"));
  const std::vector<kqsim::BillingComputer> computers = {{"PC-01", "10.0.0.11", "8801"},
                                                         {"PC-02", "10.0.0.12", ""}};
  EXPECT_EQ(ledger.computers(), computers);
  EXPECT_EQ(ledger.member("8801"), (kqsim::BillingMember{"8801", 1000, 5}));
  EXPECT_EQ(ledger.member("8802"), (kqsim::BillingMember{"8802", 0, 0}));
  EXPECT_TRUE(ledger.knowsOrder("SN-OLD"));

  const char* const kBadSeeds[] = {
      "not json",
      "[]",
      R"({"computers": {}})",
      R"({"computers": [{"ip": "10.0.0.1"}]})",
      R"({"computers": [{"pcName": "PC", "cardNum": 8801}]})",
      R"({"members": [{"cardNum": "1", "balance": -1}]})",
      R"({"members": [{"cardNum": "1", "award": 1.5}]})",
      R"({"members": [{"balance": 1}]})",
      R"({"orders": [1]})",
  };
  // The reason string is new for each seed, so a message left by an earlier failure cannot satisfy
  // the check.
  for (const char* seed : kBadSeeds) {
    std::string why;
    EXPECT_FALSE(ledger.seed(seed, &why)) << seed;
    EXPECT_FALSE(why.empty()) << seed;
  }
  // Nine failed seeds later the first list still stands: a seed is applied as a whole or not at
  // all.
  EXPECT_EQ(ledger.computers(), computers);

  // An empty object is a valid seed. It clears computers, members and orders, which shows that
  // seeding replaces and does not merge.
  ASSERT_TRUE(ledger.seed("{}"));
  EXPECT_TRUE(ledger.computers().empty());
  EXPECT_FALSE(ledger.member("8801").has_value());
  EXPECT_FALSE(ledger.knowsOrder("SN-OLD"));
}

TEST(BillingLedgerTest, MalformedRequestsAreParameterErrors) {
  kqsim::BillingLedger ledger;
  ASSERT_TRUE(ledger.seed(R"({"members": [{"cardNum": "8801", "balance": 100}]})"));
  const std::string kParamError = kqsim::BillingErrorAnswer(kqsim::kBillingParamError);
  const char* const kCases[] = {
      "",
      "not json",
      R"({"data":{}})",
      R"({"type":"4","data":{}})",
      R"({"type":4,"data":[]})",
      R"({"type":99,"data":{}})",
      R"({"type":1,"data":{}})",
      R"({"type":1,"data":{"pcName":5}})",
      R"({"type":2,"data":{"cardNum":"8801","sOrderNum":"A"}})",
      R"({"type":2,"data":{"cardNum":"8801","sOrderNum":"A","infos":[]}})",
      R"({"type":2,"data":{"cardNum":"8801","sOrderNum":"A","infos":[{"nMoney":-5}]}})",
      R"({"type":2,"data":{"cardNum":"8801","infos":[{"nMoney":5}]}})",
      R"({"type":10,"data":{"cardNum":"8801","sOrderNum":"B","money":"5"}})",
      R"({"type":10,"data":{"cardNum":"8801","sOrderNum":"","money":5}})",
  };
  for (const char* request : kCases) EXPECT_EQ(ledger.handle(request), kParamError) << request;
  // Several of the rejected requests name card 8801, so the untouched 100 shows that a parameter
  // error moves no money.
  EXPECT_EQ(ledger.member("8801")->balance, 100);
  // The literal pins the wire form, because the loop compares only against a value built by the
  // same code. 268435460 is 0x10000004.
  EXPECT_EQ(kParamError, R"({"data":{"error":268435460}})");
}

}  // namespace
