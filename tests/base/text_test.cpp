#include "base/text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

TEST(TextConversion, RoundTripsChineseAndSurrogatePairs) {
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 ok";  // 中文 😀 ok
  const std::u16string wide = Utf8ToWide(utf8);
  EXPECT_EQ(wide, u"\u4E2D\u6587 \U0001F600 ok");
  EXPECT_EQ(WideToUtf8(wide), utf8);
}

// The number of replacements is part of the contract: a cut sequence gives one for its two bytes,
// while an overlong form or an encoded surrogate gives one for each byte.
TEST(TextConversion, InvalidInputBecomesReplacementCharacters) {
  const std::pair<std::string, std::u16string> kCases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},   // overlong slash
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xE4\xB8", u"\uFFFD"},         // cut sequence
  };
  for (const auto& [input, expected] : kCases) EXPECT_EQ(Utf8ToWide(input), expected);
  // A high surrogate without its partner has no UTF-8 form and becomes U+FFFD.
  EXPECT_EQ(WideToUtf8(u"x\xD800y"), "x\xEF\xBF\xBDy");
}

TEST(TextConversion, StopsAtTheFirstNul) {
  // The explicit length carries the nul into the string; a plain literal would stop there and test
  // nothing.
  EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), u"ab");
  EXPECT_EQ(WideToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(Utf8ToWide(""), u"");
}

TEST(TextConversion, WithNulsConvertsTheWholeText) {
  EXPECT_EQ(Utf8ToWideWithNuls(std::string("a\0\xC3\xA4\0\xFF", 6)), std::u16string(u"a\0\u00E4\0\uFFFD", 5));
  EXPECT_EQ(Utf8ToWideWithNuls(""), u"");
}

TEST(IsValidUtf8, AcceptsOnlyWellFormedSequences) {
  const struct {
    const char* label;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "PC-01 abc", true},
      {"nul inside", std::string("a\0b", 3), true},
      {"two bytes", "gr\xC3\xBC\xC3\x9F", true},
      {"three bytes", "\xE4\xB8\xAD\xE6\x96\x87", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"highest", "\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"replacement char itself", "\xEF\xBF\xBD", true},
      {"lowest three bytes", "\xE0\xA0\x80", true},  // U+0800
      {"last before surrogates", "\xED\x9F\xBF", true},  // U+D7FF
      {"stray continuation", "a\x80", false},
      {"byte FF", "\xFF", false},
      {"byte FE", "\xFE", false},
      {"overlong two bytes C0", "\xC0\xAF", false},
      {"overlong two bytes C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"cut two bytes", "ab\xC3", false},
      {"cut three bytes", "\xE4\xB8", false},
      {"cut four bytes", "\xF0\x9F\x98", false},
      {"continuation missing mid-text", "\xE4\xB8" "a", false},
      {"latin-1 text", "gr\xFC\xDF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.label;
}

TEST(WideToAnsi, UsesTheLocaleCharacterSet) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  EXPECT_EQ(WideToAnsi(u"config/\u4E2D.toml"), "config/\xE4\xB8\xAD.toml");
  EXPECT_EQ(WideToAnsi(u""), "");
  std::setlocale(LC_ALL, "C");
  // Plain ASCII fits every character set; Chinese does not fit ASCII.
  EXPECT_EQ(WideToAnsi(u"config.toml"), "config.toml");
  // One character that does not fit empties the result, so a caller never gets a name with a part
  // missing.
  EXPECT_EQ(WideToAnsi(u"\u4E2D"), "");
}

// Both pairs of the last two checks differ by 0x20, just as 'A' and 'a' do, so folding by that bit
// alone would wrongly match them.
TEST(EqualsIgnoringAsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualsIgnoringAsciiCase("Cloud.Example.COM", "cloud.example.com"));
  EXPECT_TRUE(EqualsIgnoringAsciiCase("", ""));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("cloud.example.com", "cloud.example.co"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("@", "`"));  // one apart from 'A' and 'a', not letters
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xC3\x84", "\xC3\xA4"));  // UTF-8 letters compare as they are
}

}  // namespace
