#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives a valid document of nested empty arrays, such as "[[]]" for a depth of 2, so that depth is
// the only thing that can make it fail.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, NestingBeyondTheReadersLimitIsAFailureNotAnException) {
  Json::Value root;
  // Starts as true, so the false expected below can only come from the call.
  bool parsed = true;
  EXPECT_NO_THROW(parsed = ParseJson(Nested(2000), &root));
  EXPECT_FALSE(parsed);
}

TEST(ParseJson, NestingWithinTheLimitStillParses) {
  Json::Value root;
  EXPECT_TRUE(ParseJson(Nested(500), &root));
  EXPECT_TRUE(root.isArray());
}

}  // namespace

namespace {

Json::Value Object(const char* name, Json::Value value) {
  Json::Value object(Json::objectValue);
  object[name] = std::move(value);
  return object;
}

// Members come out in name order, not in the order of insertion: "b" is set first here and written
// last.
TEST(WriteJson, EachSpellingWritesTheExpectedBytes) {
  Json::Value sorted(Json::objectValue);
  sorted["b"] = 1;
  sorted["a"] = Json::Value(Json::arrayValue);
  sorted["a"].append(Json::Value());
  sorted["a"].append(true);
  sorted["a"].append(1.5);
  // The case beyond U+FFFF is escaped as a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
  // upper ten bits 0x3D give d83d and whose lower ten bits 0x200 give de00. The nul case passes a
  // length of 4, since a plain literal would end at the nul; 0x7f is no control character to JSON
  // and stays as it is.
  const struct {
    const char* name;
    Json::Value value;
    std::string utf8;
    std::string escaped;
  } cases[] = {
      {"compact, members sorted", sorted, R"({"a":[null,true,1.5],"b":1})",
       R"({"a":[null,true,1.5],"b":1})"},
      {"quote, backslash, slash", Object("k", "a\"b\\c/d"), R"({"k":"a\"b\\c/d"})",
       R"({"k":"a\"b\\c/d"})"},
      {"named controls", Object("k", "\b\f\n\r\t"), R"({"k":"\b\f\n\r\t"})",
       R"({"k":"\b\f\n\r\t"})"},
      {"other controls and nul", Object("k", Json::Value(std::string("\x01\x1f\0\x7f", 4))),
       "{\"k\":\"\\u0001\\u001f\\u0000\x7f\"}", "{\"k\":\"\\u0001\\u001f\\u0000\x7f\"}"},
      {"two-byte and three-byte", Object("k", "é会员"), "{\"k\":\"é会员\"}",
       R"({"k":"\u00e9\u4f1a\u5458"})"},
      {"beyond U+FFFF", Object("k", "\xF0\x9F\x98\x80"), "{\"k\":\"\xF0\x9F\x98\x80\"}",
       R"({"k":"\ud83d\ude00"})"},
      {"non-ASCII member name", Object("名", 1), "{\"名\":1}", R"({"\u540d":1})"},
  };
  for (const auto& c : cases) {
    // Without a second argument the writer must behave as with Utf8, which the next line asks for
    // by name.
    EXPECT_EQ(WriteJson(c.value), c.utf8) << c.name;
    EXPECT_EQ(WriteJson(c.value, JsonNonAscii::Utf8), c.utf8) << c.name;
    EXPECT_EQ(WriteJson(c.value, JsonNonAscii::Escaped), c.escaped) << c.name;
  }
}

TEST(JsonStringContent, IsWhatTheWriterPutsBetweenTheQuotes) {
  const std::string texts[] = {"", "plain", "a\"b\\c", std::string("\0\x01\n\x1f", 4), "会员卡",
                               "\xFF\xFE not UTF-8"};
  for (const std::string& text : texts) {
    EXPECT_EQ("\"" + JsonStringContent(text) + "\"", WriteJson(Json::Value(text))) << text;
    Json::Value back;
    ASSERT_TRUE(ParseJson("\"" + JsonStringContent(text) + "\"", &back)) << text;
    // Text that is not UTF-8 only has to parse; what the parser makes of such bytes is not
    // compared.
    if (text.find('\xFF') == std::string::npos) {
      EXPECT_EQ(back.asString(), text);
    }
  }
  EXPECT_EQ(JsonStringContent("\xFF\xFE"), "\xFF\xFE");  // bytes pass through, as the peers expect
}

// The reason ends up inside a single log line, so line breaks, runs of blanks and a trailing blank
// must be gone from the parser's text.
TEST(ParseJson, TellsWhyOnOneLine) {
  const char* texts[] = {"", "{", "{\"a\":}", "nul"};
  for (const char* text : texts) {
    Json::Value root;
    std::string why;
    EXPECT_FALSE(ParseJson(text, &root, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_EQ(why.find("  "), std::string::npos) << why;
    EXPECT_NE(why.back(), ' ') << why;
  }
  std::string why;
  Json::Value root;
  // The nesting limit is reported by another route than a syntax error, yet it must fill in the
  // reason too.
  EXPECT_FALSE(ParseJson(Nested(2000), &root, &why));
  EXPECT_FALSE(why.empty());
  // Success leaves the reason untouched, so a caller must go by the result and not by the text.
  // Text after the first value is no error.
  why = "kept";
  EXPECT_TRUE(ParseJson("{\"a\":1} trailing", &root, &why));
  EXPECT_EQ(why, "kept");
}

// A text that did not parse may hold a secret: the account shows where and
// what went wrong, never a piece of the text.
TEST(ParseJson, WhyQuotesNoPieceOfTheText) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {R"({"token":12345678e})", "* Line 1, Column 10 '...' is not a number."},
      {R"({"a":1 "token":"s3cr3t"})", "* Line 1, Column 8 Missing ',' or '}' in object declaration"},
  };
  for (const auto& c : cases) {
    Json::Value root;
    std::string why;
    EXPECT_FALSE(ParseJson(c.text, &root, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

}  // namespace
