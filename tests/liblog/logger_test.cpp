// The LogMessage facade over the file writer: what a formatted message
// becomes in the file, and which messages never reach it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/liblog/log_folder_test.h"

namespace {

// Starts at zero and is not reset, so the test that reads it relies on no Counted having been
// formatted earlier in the process.
int gFormatted = 0;

// Counts how often it is formatted.
struct Counted {};

}  // namespace

// Stands outside the unnamed namespace because a specialization of an fmt template must be
// declared in a namespace that encloses fmt, here the global one.
template <>
struct fmt::formatter<Counted> {
  constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
  template <typename Context>
  auto format(const Counted&, Context& context) const {
    // The count rises here and not when the argument is passed, which tells a formatted message
    // from one dropped before formatting.
    ++gFormatted;
    return fmt::format_to(context.out(), "counted");
  }
};

namespace liblog_test {
namespace {

using testing::ElementsAre;
using testing_support::ReadLogLines;

// The format string is interpreted once: 50 replaces {} and each doubled brace becomes one, while
// %% stays two characters, which a second, printf-style pass would change.
TEST_F(LogFolderTest, PercentAndBracesStandAsFormatted) {
  start();
  LogMessage(Info, "{}% done, kept as is: %s %d %% %n, {{braces}}", 50);
  EXPECT_THAT(ReadLogLines(logPath(kToday, 0)),
              ElementsAre("12:00:00 [Info] 50% done, kept as is: %s %d %% %n, {braces}"));
}

// An empty message is dropped; one of NULs is not empty, and shows them.
TEST_F(LogFolderTest, EmptyMessageIsDroppedAndNulsAreWritten) {
  start();
  LogMessage(Info, "");
  EXPECT_FALSE(fs::exists(logDir()));
  EXPECT_TRUE(EchoRecorder::Take().empty());
  LogMessage(Info, "{}", std::string(2, '\0'));
  EXPECT_THAT(ReadLogLines(logPath(kToday, 0)), ElementsAre("12:00:00 [Info] \\x00\\x00"));
}

TEST_F(LogFolderTest, NothingIsFormattedWhileTheFacadeIsUnset) {
  start();
  LogMessage(Info, "{}", Counted{});
  // Proves that the counter works; without it the unchanged 1 after stop() would say nothing.
  ASSERT_EQ(gFormatted, 1);
  stop();
  LogMessage(Info, "{}", Counted{});
  EXPECT_EQ(gFormatted, 1);
}

// Room for the message: 8189 units minus "12:00:00 [Info] " (16) = 8173, or
// minus "12:00:00 [Warning] " (19) = 8170.
struct LongCase {
  const char* label;
  int level;
  std::string message;          // UTF-8
  std::u16string expectedLine;  // before CR LF
};

void PrintTo(const LongCase& c, std::ostream* out) { *out << c.label; }

class LongLine : public LogFolderTest, public testing::WithParamInterface<LongCase> {};

TEST_P(LongLine, IsCutToFitWithoutSplittingAPair) {
  const LongCase& c = GetParam();
  start();
  LogMessage(c.level, "{}", c.message);

  ASSERT_LE(c.expectedLine.size(), liblog::CLogger::kMaxLineUnits);
  const std::u16string line = c.expectedLine + u"\r\n";
  EXPECT_EQ(ReadUnits(logPath(kToday, 0)), kByteOrderMark + line);
  const auto echoed = EchoRecorder::Take();
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].line, line);
}

const std::string kSmile = "\xF0\x9F\x98\x80";
const std::u16string kSmile16 = u"\U0001F600";

std::string A(std::size_t n) { return std::string(n, 'a'); }
std::u16string A16(std::size_t n) { return std::u16string(n, u'a'); }

// The pair takes two units: 8171 + 2 = 8173 just fits and only "b" is cut, but 8172 + 2 = 8174 is
// one too many, so both halves go and the line ends one unit short of the limit.
INSTANTIATE_TEST_SUITE_P(
    LogWriter, LongLine,
    testing::Values(
        LongCase{"FitsExactly", Info, A(8173), u"12:00:00 [Info] " + A16(8173)},
        LongCase{"OneUnitOver", Info, A(8174), u"12:00:00 [Info] " + A16(8173)},
        LongCase{"FarOver", Info, A(100000), u"12:00:00 [Info] " + A16(8173)},
        LongCase{"LongerTagLeavesLessRoom", Warning, A(8171),
                 u"12:00:00 [Warning] " + A16(8170)},
        LongCase{"PairEndingAtTheLimitStays", Info, A(8171) + kSmile + "b",
                 u"12:00:00 [Info] " + A16(8171) + kSmile16},
        LongCase{"PairAcrossTheLimitGoesWhole", Info, A(8172) + kSmile + "b",
                 u"12:00:00 [Info] " + A16(8172)}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace liblog_test
