#include "service/link/link_router.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/log_capture.h"

namespace {

class LinkRouterTest : public ::testing::Test {
 protected:
  std::vector<std::string> logLines() { return mLog.lines(); }
  std::string lastLine() { return mLog.last(); }

  // Built anew with the fixture for each test, so line counts start from zero.
  testing_support::LogCapture mLog;
};

TEST_F(LinkRouterTest, RoutesByTypeThenEventInOrder) {
  // The type decides first: "token" stays Token even with the event "onoffcomputer", and "forward"
  // is a Command whatever the event. An unknown or absent type falls through to the event. Type
  // names are case-sensitive, so "Forward" without an event gives None. The data member must be
  // present and not null, but 1 or an empty array is enough. A leading comment and trailing text
  // do not make a message unreadable.
  const std::pair<std::string, LinkRoute> kCases[] = {
      {R"({"type":"forward","event":"anything","data":{}})", LinkRoute::Command},
      {R"({"type":"other","event":"cwfzc","data":{}})", LinkRoute::Command},
      {R"({"event":"cspkk","data":{}})", LinkRoute::Command},
      {R"({"type":"x","event":"cwfpj","data":1})", LinkRoute::Command},
      {R"({"type":"token","event":"onoffcomputer","data":{}})", LinkRoute::Token},
      {R"({"type":"tl","event":"onoffcomputer","data":[]})", LinkRoute::OnOffComputers},
      {R"({"type":"Forward","data":{}})", LinkRoute::None},
      {R"({"type":"token","data":null})", LinkRoute::None},
      {R"({"type":"forward"})", LinkRoute::None},
      {"not json", LinkRoute::None},
      {"// comment\n{\"type\":\"token\",\"data\":{}} trailing text", LinkRoute::Token},
  };
  for (const auto& [text, route] : kCases) EXPECT_EQ(ClassifyLinkMessage(text), route) << text;
}

TEST_F(LinkRouterTest, LogsEachRefusalWithItsLine) {
  ClassifyLinkMessage("not json");
  EXPECT_EQ(lastLine(),
            "[Error] parse kqtransform message failed:8 bytes, * Line 1, Column 1 Syntax error: "
            "value, object or array expected.");
  ClassifyLinkMessage(R"({"type":"forward","data":null})");
  EXPECT_EQ(lastLine(), "[Error] empty kqtranform message data.");
  ClassifyLinkMessage(R"({"type":7,"data":{}})");
  EXPECT_EQ(lastLine(), "[Error] unknown kqtransform message type:7.");
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 5u);  // the two readable ones are logged as received first
  EXPECT_EQ(lines[1].substr(9), R"([Info] recv kqtranform message:{"type":"forward","data":null}.)");
}

TEST_F(LinkRouterTest, TooDeeplyNestedTextIsRefusedAsNotJson) {
  const std::string text = std::string(2000, '[') + std::string(2000, ']');
  LinkRoute route = LinkRoute::Command;
  ASSERT_NO_THROW(route = ClassifyLinkMessage(text));
  EXPECT_EQ(route, LinkRoute::None);
  EXPECT_EQ(lastLine().rfind("[Error] parse kqtransform message failed:4000 bytes, ", 0), 0u)
      << lastLine();
  EXPECT_EQ(lastLine().find("[[["), std::string::npos) << lastLine();
}

// These texts are valid JSON, so they are not refused as unreadable; the exception comes from
// asking an array for a member or turning an object or array into text. A number as type does
// convert, which is why type 7 above is only logged as unknown. The event is reached in the last
// case because the type "x" is not a known one.
TEST_F(LinkRouterTest, WrongKindsThrowForTheCallerToDrop) {
  EXPECT_THROW(ClassifyLinkMessage(R"([1,2])"), Json::LogicError);
  EXPECT_THROW(ClassifyLinkMessage(R"({"type":{"a":1},"data":{}})"), Json::LogicError);
  EXPECT_THROW(ClassifyLinkMessage(R"({"type":"x","event":[1],"data":{}})"), Json::LogicError);
}

// The logged copy keeps the token's key and empties its value, while ReadCafeIdentity still gets
// the full value from the same text.
TEST_F(LinkRouterTest, TokenNeverReachesTheLog) {
  const std::string text = R"({"data":{"nid":"1001","token":"s3cr3t-T0ken"},"type":"token"})";
  EXPECT_EQ(ClassifyLinkMessage(text), LinkRoute::Token);
  CafeIdentityValues identity;
  ASSERT_TRUE(ReadCafeIdentity(text, &identity));
  EXPECT_EQ(identity.nid, "1001");
  EXPECT_EQ(identity.token, "s3cr3t-T0ken");
  EXPECT_EQ(lastLine(),
            R"([Info] recv kqtranform message:{"data":{"nid":"1001","token":""},"type":"token"}.)");
  for (const auto& line : logLines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
}

TEST_F(LinkRouterTest, CafeIdentityTakesNumbersAsTextAndAbsentAsEmpty) {
  CafeIdentityValues identity;
  ASSERT_TRUE(ReadCafeIdentity(R"({"data":{"nid":1001},"type":"token"})", &identity));
  EXPECT_EQ(identity.nid, "1001");
  EXPECT_EQ(identity.token, "");
  // False means the text could not be parsed; an absent member still returns true.
  EXPECT_FALSE(ReadCafeIdentity("{", &identity));
}

// Found by fuzzing: members of the wrong kind throw rather than read as
// empty, so that the routing drops the whole message with its own line.
TEST_F(LinkRouterTest, CafeIdentityThrowsForMembersOfTheWrongKind) {
  // The wrong kind sits one level deeper each time: the root, then data, then nid. An empty array
  // is not taken for an absent member.
  CafeIdentityValues identity;
  EXPECT_THROW(ReadCafeIdentity("[]", &identity), Json::LogicError);
  EXPECT_THROW(ReadCafeIdentity(R"({"data":"x","type":"token"})", &identity), Json::LogicError);
  EXPECT_THROW(ReadCafeIdentity(R"({"data":{"nid":[]},"type":"token"})", &identity),
               Json::LogicError);
}

// A message that does not parse is logged by its length and the reader's
// reason: neither its text nor a token in any spelling (an escaped name, a
// comment, a number the reader cannot read) reaches the log.
TEST_F(LinkRouterTest, AnUnreadableMessageIsLoggedWithoutItsText) {
  const std::string texts[] = {
      R"({"data":{"nid":"1001","token":"s3cr3t-T0ken)",
      R"({"data":{"nid":"1001","token":"s3cr3t-T0ken"},"type":"token")",
      R"({"data":{"token":"s3cr3t-T0ken"}{"token":"s3cr3t-T0ken"}})",
      R"({"data":{"tok\u0065n":"s3cr3t-T0ken"},"type":"token")",
      R"({"data":{"tok\u0065n":"s3cr3t-T0ken" "nid":1},"type":"token"})",
      R"({"data":{"token"/*x*/:"s3cr3t-T0ken",},"type":"token"})",
      R"({"data":{"token"/*x*/:"s3cr3t-T0ken" x},"type":"token"})",
      R"({"data":{"token":31337e},"type":"token"})",
      "{\"data\":{\"token\":\"s3cr3t-T0ken\r\n12:00:00 [Info] forged",
  };
  for (const std::string& text : texts) {
    const auto before = logLines().size();
    EXPECT_EQ(ClassifyLinkMessage(text), LinkRoute::None) << text;
    ASSERT_EQ(logLines().size(), before + 1) << text;
    const std::string prefix =
        "[Error] parse kqtransform message failed:" + std::to_string(text.size()) + " bytes, * Line ";
    EXPECT_EQ(lastLine().rfind(prefix, 0), 0u) << lastLine();
    for (const char* secret : {"s3cr3t", "31337", "forged", "data"}) {
      EXPECT_EQ(lastLine().find(secret), std::string::npos) << lastLine();
    }
  }
}

}  // namespace
