// The file writer against a real folder: naming and numbering, rotation by
// day and size, pruning of old files, the file format and the echo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/text.h"
#include "tests/liblog/log_folder_test.h"

namespace liblog_test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing_support::ReadLogLines;

// Typed as 64 bits before shifting, so that multiples such as 4 * kGiB, which is 2^32, do not
// overflow.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// ---------------------------------------------------------------- numbering

struct RestartCase {
  const char* label;
  // A trailing slash makes the entry a folder instead of a file.
  std::vector<std::string> existing;
  unsigned number;  // where the numbering goes on
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of the
// type. Without it a failure would show the raw bytes of the struct.
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.label; }

class RestartNumbering : public LogFolderTest,
                         public testing::WithParamInterface<RestartCase> {};

// The number is known right after start(), before a line is written. It then goes into a file of
// today's date: with 05 from 20240312 as the highest, the first line lands in today's 05.
TEST_P(RestartNumbering, ContinuesFromTheHighestNumberWhateverTheDate) {
  const RestartCase& c = GetParam();
  for (const auto& name : c.existing) makeEntry(name);
  liblog::CLogger& writer = start();
  EXPECT_EQ(writer.FileNumber(), c.number);

  LogMessage(Info, "first");
  EXPECT_EQ(writer.CurrentPath(), logPath(kToday, c.number));
  EXPECT_THAT(ReadLogLines(logPath(kToday, c.number)), ElementsAre("12:00:00 [Info] first"));
}

// The highest number is taken up again, not passed: after yesterday's 03 comes today's 03, not 04.
// Numbers compare by value, since as text "100" would sort before "99".
INSTANTIATE_TEST_SUITE_P(
    LogWriter, RestartNumbering,
    testing::Values(
        RestartCase{"EmptyFolder", {}, 0},
        RestartCase{"YesterdayEndedAtThree", {LogName("20240314", 0), LogName("20240314", 3)}, 3},
        RestartCase{"OlderDayHoldsTheHighest",
                    {LogName(kToday, 1), LogName("20240312", 5), LogName("20240314", 2)},
                    5},
        RestartCase{"PastNinetyNine", {LogName("20240314", 99), LogName("20240314", 100)}, 100},
        RestartCase{"FolderNamedLikeALogIsSkipped",
                    {LogName("20240314", 1), LogName("20240314", 9) + "/"},
                    1}),
    [](const auto& info) { return std::string(info.param.label); });

// Unlike a restart, which carries the number over from older days, midnight passing in a running
// writer resets it. The first line goes to the 03 of kToday; one second later the date is 20240316
// and the second line opens 00.
TEST_F(LogFolderTest, DayChangeWhileRunningStartsTheNewDayAtZero) {
  makeEntry(LogName("20240314", 3));
  setTimeOfDay(23, 59, 59);
  liblog::CLogger& writer = start();
  LogMessage(Info, "before");
  mEnv.advance(1s);
  LogMessage(Info, "after");

  EXPECT_EQ(writer.FileNumber(), 0u);
  EXPECT_THAT(ReadLogLines(logPath(kToday, 3)), ElementsAre("23:59:59 [Info] before"));
  EXPECT_THAT(ReadLogLines(logPath("20240316", 0)), ElementsAre("00:00:00 [Info] after"));
}

// ------------------------------------------------------------ size rotation

struct SizeCase {
  const char* label;
  std::uintmax_t size;
  bool rotated;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.label; }

class SizeRotation : public LogFolderTest, public testing::WithParamInterface<SizeCase> {};

// The size is looked at before a line is written, so the line that finds the file too large is
// itself the first one in the next file.
TEST_P(SizeRotation, OnlyAFileAboveTheLimitMovesToTheNextNumber) {
  const SizeCase& c = GetParam();
  liblog::CLogger& writer = start();
  LogMessage(Info, "first");  // opens 00 and starts the size-check clock
  fs::resize_file(logPath(kToday, 0), c.size);  // sparse, nothing real is written
  // Eleven seconds, because a check is due only when more than ten have passed since the last.
  mEnv.advance(11s);
  LogMessage(Info, "second");

  const unsigned number = c.rotated ? 1 : 0;
  EXPECT_EQ(writer.FileNumber(), number);
  EXPECT_EQ(writer.CurrentPath(), logPath(kToday, number));
  EXPECT_EQ(fs::exists(logPath(kToday, 1)), c.rotated);
  if (c.rotated) {
    EXPECT_THAT(ReadLogLines(logPath(kToday, 1)), ElementsAre("12:00:11 [Info] second"));
  }
}

// The limit of 209715200 bytes is 200 * 1024 * 1024, and only a larger file rotates. Four GiB is
// 2^32, whose low 32 bits are zero: a size cut to 32 bits would look like an empty file and stay.
INSTANTIATE_TEST_SUITE_P(LogWriter, SizeRotation,
                         testing::Values(SizeCase{"ExactlyTheLimitStays", 209715200, false},
                                         SizeCase{"OneByteMoreRotates", 209715201, true},
                                         SizeCase{"FourGiBRotates", std::uintmax_t{4} * kGiB,
                                                  true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The checks fall at 0 s and 11 s. At 21 s exactly ten seconds have passed, which is not enough,
// and at 22 s the check finds the grown file. So a check that finds nothing to do restarts the
// interval, or 21 s would already rotate; a line that comes too early does not, or 22 s would be
// too soon.
TEST_F(LogFolderTest, SizeIsCheckedAtMostOncePerTenSeconds) {
  liblog::CLogger& writer = start();
  LogMessage(Info, "starts the clock");
  mEnv.advance(11s);
  LogMessage(Info, "checked while small");
  fs::resize_file(logPath(kToday, 0), 209715201);

  mEnv.advance(10s);
  LogMessage(Info, "ten seconds after the last check");
  EXPECT_EQ(writer.FileNumber(), 0u);

  mEnv.advance(1s);
  LogMessage(Info, "eleven seconds after");
  EXPECT_EQ(writer.FileNumber(), 1u);
  EXPECT_THAT(ReadLogLines(logPath(kToday, 1)),
              ElementsAre("12:00:22 [Info] eleven seconds after"));
}

// ------------------------------------------------------------------ pruning

struct FileSpec {
  std::string date;
  unsigned number;
  bool kept;
};

struct PruneCase {
  const char* label;
  // Nothing stands for a query that fails. Free space must exceed one GiB: kGiB + 1 keeps the
  // files of earlier days, while exactly kGiB removes them, except those numbered 0. Today's files
  // are not touched by this rule.
  std::optional<std::uint64_t> freeSpace;
  // The hour matters because age counts from the midnight that begins the file's date, and must
  // exceed seven days. On 15 March at noon the file of the 8th is seven and a half days old and
  // goes; at midnight it is exactly seven and stays.
  int hour;                      // time of day on kToday
  std::vector<FileSpec> before;  // present at start: the highest number is the current one
  // Coming after start(), these no longer influence the current number, so a file numbered above
  // it can be present.
  std::vector<FileSpec> later = {};  // appear after start, before the first file is opened
};

void PrintTo(const PruneCase& c, std::ostream* out) { *out << c.label; }

class Pruning : public LogFolderTest, public testing::WithParamInterface<PruneCase> {};

// Pruning belongs to opening a file, not to start(): the later files are judged too. Space and
// time have to be set before the line that opens the file, and the first group of files must exist
// before start(), which takes the number from them.
TEST_P(Pruning, OpeningAFileRemovesWhatTheRulesSay) {
  const PruneCase& c = GetParam();
  mEnv.setFreeSpace(c.freeSpace);
  setTimeOfDay(c.hour, 0, 0);
  for (const auto& file : c.before) makeEntry(LogName(file.date, file.number));
  start();
  for (const auto& file : c.later) makeEntry(LogName(file.date, file.number));
  LogMessage(Info, "opens a file");

  for (const auto* files : {&c.before, &c.later}) {
    for (const auto& file : *files) {
      EXPECT_EQ(fs::exists(logPath(file.date, file.number)), file.kept)
          << LogName(file.date, file.number);
    }
  }
}

// Far above the space limit, so that in the cases using it only age and number decide.
const std::optional<std::uint64_t> kAmple = 100 * kGiB;

// In TodayKeepsTheCurrentAndThreeBelow the current number is 10, so 7 to 10 stay while 5 and 6 go.
// Number 0 is kept as well, and 11 goes because it lies above the current one. Yesterday's 4
// stays: this rule looks at today's files only.
INSTANTIATE_TEST_SUITE_P(
    LogWriter, Pruning,
    testing::Values(
        PruneCase{"AgeAtNoon",
                  kAmple,
                  12,
                  {{"20240307", 0, false}, {"20240308", 0, false}, {"20240309", 1, true}}},
        PruneCase{"AgeAtMidnight", kAmple, 0, {{"20240307", 0, false}, {"20240308", 0, true}}},
        PruneCase{"JustEnoughSpaceKeepsEarlierDays",
                  kGiB + 1,
                  12,
                  {{"20240314", 0, true}, {"20240314", 2, true}, {"20240310", 1, true}}},
        PruneCase{"LowSpaceRemovesEarlierDaysButNumberZero",
                  kGiB,
                  12,
                  {{"20240314", 0, true},
                   {"20240314", 2, false},
                   {"20240310", 1, false},
                   {kToday, 1, true}}},
        PruneCase{"FailedSpaceQueryCountsAsEnough", std::nullopt, 12, {{"20240314", 2, true}}},
        PruneCase{"TodayKeepsTheCurrentAndThreeBelow",
                  kAmple,
                  12,
                  {{kToday, 0, true},
                   {kToday, 5, false},
                   {kToday, 6, false},
                   {kToday, 7, true},
                   {kToday, 9, true},
                   {kToday, 10, true},
                   {"20240314", 4, true}},
                  {{kToday, 11, false}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(LogFolderTest, ReadOnlyOldFileIsStillRemoved) {
  makeEntry(LogName("20240301", 0));
  // Replacing the permissions drops the write bit. On Linux deletion depends on the folder's
  // permissions, but on Windows a read-only file cannot be deleted until that attribute is
  // cleared.
  fs::permissions(logPath("20240301", 0), fs::perms::owner_read, fs::perm_options::replace);
  start();
  LogMessage(Info, "opens a file");
  EXPECT_FALSE(fs::exists(logPath("20240301", 0)));
}

TEST_F(LogFolderTest, NamesOutsideThePatternAreNeitherCountedNorRemoved) {
  // All dated long ago: parsed as log files they would go by age.
  const std::vector<std::string> foreign = {
      LogName("20240101", 9) + ".bak",
      "kqchadapter64-20240101-09.txt",
      "other-20240101-09.log",
      "kqchadapter64x-20240101-09.log",
      "kqchadapter64-2024011-09.log",
      "kqchadapter64-20240101-9x.log",
      "kqchadapter64-20240101-.log",
      LogName("20240101", 9) + "/",
      // Parsed, but a zero year or month keeps the file.
      LogName("00000000", 0),
      LogName("20240001", 0),
  };
  for (const auto& name : foreign) makeEntry(name);
  liblog::CLogger& writer = start();
  // Had one of the names ending in 9 or 09 been counted, the numbering would go on at 9.
  EXPECT_EQ(writer.FileNumber(), 0u);

  LogMessage(Info, "opens a file");
  for (const auto& name : foreign) EXPECT_TRUE(fs::exists(logDir() / name)) << name;
}

// ------------------------------------------------------------- file format

std::string Utf16LeBytes(std::u16string_view text) {
  std::string bytes;
  // Splitting by value puts the low byte first whatever the byte order of the machine. U+00E9
  // becomes E9 00; U+1F600 is two units, D83D DE00, and becomes 3D D8 00 DE.
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

TEST_F(LogFolderTest, FileIsUtf16LeWithByteOrderMarkAndCrLf) {
  // Single digits show that each part of the time is padded to two.
  setTimeOfDay(9, 5, 3);
  start();
  LogMessage(Info, "h\u00e9llo \U0001F600");
  EXPECT_EQ(testing_support::ReadFile(logPath(kToday, 0)),
            "\xFF\xFE" + Utf16LeBytes(u"09:05:03 [Info] h\u00e9llo \U0001F600\r\n"));
}

// The level 1 line has to come first: while nothing else has been written, the missing folder
// proves that it opened no file. Levels outside 1 to 4 are not dropped but written without a tag.
TEST_F(LogFolderTest, EachLevelGetsItsTagAndLevelOneIsDropped) {
  liblog::CLogger& writer = start();
  writer.Write(1, u"debug while the switch is off");
  EXPECT_FALSE(fs::exists(logDir())) << "level 1 must not open a file";
  EXPECT_TRUE(EchoRecorder::Take().empty()) << "level 1 must not echo";

  const struct {
    int level;
    std::u16string_view message;
    const char* line;
  } cases[] = {
      {2, u"two", "12:00:00 [Info] two"},       {3, u"three", "12:00:00 [Warning] three"},
      {4, u"four", "12:00:00 [Error] four"},    {7, u"seven", "12:00:00 seven"},
      {0, u"zero", "12:00:00 zero"},            {-1, u"minus", "12:00:00 minus"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    writer.Write(c.level, c.message);
    expected.push_back(c.line);
  }
  writer.SetDebug(true);
  writer.Write(1, u"on");
  expected.push_back("12:00:00 [Debug] on");

  EXPECT_EQ(ReadLogLines(logPath(kToday, 0)), expected);
  const auto echoed = EchoRecorder::Take();
  ASSERT_EQ(echoed.size(), expected.size());
  // Runs over cases, not over expected, whose last entry is the debug line and has no row in the
  // table. The sizes are asserted first so that the index stays within echoed.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(echoed[i].level, cases[i].level);
}

TEST_F(LogFolderTest, Utf8LinesAreTheLinesOfTheirUtf16Text) {
  liblog::CLogger& writer = start();
  const std::string longAscii(liblog::CLogger::kMaxLineUnits + 50, 'a');
  const std::string longWide = std::string(liblog::CLogger::kMaxLineUnits - 16, 'a') + "\U0001F600";
  const std::string cases[] = {
      "plain ascii 100%", "gr\u00fc\u00df \U0001F600", std::string("a nul\0inside", 13),
      "bad \xff byte", longAscii, longWide,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    writer.WriteUtf8(Info, text);
    writer.Write(Info, Utf8ToWideWithNuls(text));
    const auto echoed = EchoRecorder::Take();
    ASSERT_EQ(echoed.size(), 2u);
    EXPECT_EQ(echoed[0].line, echoed[1].line);
    EXPECT_LE(echoed[0].line.size(), liblog::CLogger::kMaxLineUnits + 2);
  }
  // Nothing to write: no line, no echo; level 1 stays off.
  writer.WriteUtf8(Info, "");
  writer.WriteUtf8(1, "debug");
  EXPECT_TRUE(EchoRecorder::Take().empty());
  EXPECT_EQ(ReadLogLines(logPath(kToday, 0)).size(), 2 * std::size(cases));
}

// A value with CR, LF or NUL in it cannot forge a second line nor cut its
// own: every C0 control character is escaped, in the file and the echo,
// whichever way the message came.
TEST_F(LogFolderTest, ControlCharactersAreEscapedSoEachRecordIsOneLine) {
  liblog::CLogger& writer = start();
  const struct {
    std::string message;
    std::u16string line;  // after "12:00:00 [Info] "
  } cases[] = {
      {"bad\r\n12:00:00 [Error] forged", u"bad\\r\\n12:00:00 [Error] forged"},
      {std::string("nul\0tail", 8), u"nul\\x00tail"},
      {std::string("\0", 1), u"\\x00"},
      {"tab\tesc\x1b[31m bell\x07 us\x1f del\x7f back\\slash",
       u"tab\\tesc\\x1b[31m bell\\x07 us\\x1f del\x7f back\\slash"},
      {"gr\u00fc\u00df\n\U0001F600\r", u"gr\u00fc\u00df\\n\U0001F600\\r"},
      {std::string("\xff\0\n", 3), u"\uFFFD\\x00\\n"},
  };
  std::u16string expected(1, kByteOrderMark);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::u16string line = u"12:00:00 [Info] " + c.line + u"\r\n";
    LogMessage(Info, "{}", c.message);
    writer.Write(Info, Utf8ToWideWithNuls(c.message));
    expected += line + line;
    const auto echoed = EchoRecorder::Take();
    ASSERT_EQ(echoed.size(), 2u);
    EXPECT_EQ(echoed[0].line, line);
    EXPECT_EQ(echoed[1].line, line);
  }
  EXPECT_EQ(ReadUnits(logPath(kToday, 0)), expected);
}

// Escapes lengthen a line: it is still cut to its bound, never inside an
// escape.
TEST_F(LogFolderTest, ALineOfEscapesIsCutBetweenThem) {
  liblog::CLogger& writer = start();
  const std::size_t prefix = std::u16string_view(u"12:00:00 [Info] ").size();
  const struct {
    std::string message;
    std::u16string_view escape;
  } cases[] = {
      {std::string(liblog::CLogger::kMaxLineUnits, '\n'), u"\\n"},
      {std::string(liblog::CLogger::kMaxLineUnits, '\0'), u"\\x00"},
      {"\xC3\xA4" + std::string(liblog::CLogger::kMaxLineUnits, '\x01'), u"\\x01"},
  };
  for (const auto& c : cases) {
    writer.WriteUtf8(Info, c.message);
    const auto echoed = EchoRecorder::Take();
    ASSERT_EQ(echoed.size(), 1u);
    const std::u16string& line = echoed[0].line;
    EXPECT_LE(line.size(), liblog::CLogger::kMaxLineUnits + 2);
    EXPECT_GT(line.size() + c.escape.size(), liblog::CLogger::kMaxLineUnits + 2) << "no room left unused";
    const std::u16string_view body =
        std::u16string_view(line).substr(prefix, line.size() - prefix - 2);
    const std::size_t start = body.front() == u'\u00E4' ? 1 : 0;
    EXPECT_EQ((body.size() - start) % c.escape.size(), 0u);
    EXPECT_EQ(body.substr(body.size() - c.escape.size()), c.escape);
    EXPECT_EQ(line.substr(line.size() - 2), u"\r\n");
  }
  EXPECT_EQ(ReadLogLines(logPath(kToday, 0)).size(), std::size(cases));
}

// The restart on the same day finds number 0 as the highest and goes on in that file. The
// comparison covers the whole content, so a second byte order mark before "two" would show.
TEST_F(LogFolderTest, ReopeningTheDaysFileAppendsAndKeepsTheByteOrderMark) {
  start();
  LogMessage(Info, "one");
  stop();
  mEnv.advance(1s);
  start();
  LogMessage(Info, "two");
  EXPECT_EQ(ReadUnits(logPath(kToday, 0)),
            kByteOrderMark + std::u16string(u"12:00:00 [Info] one\r\n12:00:01 [Info] two\r\n"));
}

TEST_F(LogFolderTest, TwoWritersOnOneFileKeepEachOthersLines) {
  // A second instance logs its refusal into the running one's file.
  start();
  LogMessage(Info, "first");
  liblog::CLogger other(logDir(), &mEnv);
  other.SetLogName(kBaseName);
  other.SetEcho(nullptr);
  // Written while the first writer has already put a line into the same file. "third" must then
  // land behind it: a writer that went on from its own remembered position would overwrite this
  // line.
  other.Write(Warning, u"second");
  LogMessage(Info, "third");
  EXPECT_EQ(ReadUnits(logPath(kToday, 0)),
            kByteOrderMark + std::u16string(u"12:00:00 [Info] first\r\n12:00:00 [Warning] second\r\n"
                                            u"12:00:00 [Info] third\r\n"));
}

// -------------------------------------------------------------------- echo

TEST_F(LogFolderTest, EchoGetsTheLevelAndTheLineAsWritten) {
  start();
  LogMessage(Warning, "disk {}", "low");
  const std::u16string line = u"12:00:00 [Warning] disk low\r\n";
  // File and echo differ only in the byte order mark; the echoed line includes its CR and LF.
  EXPECT_EQ(ReadUnits(logPath(kToday, 0)), kByteOrderMark + line);
  const auto echoed = EchoRecorder::Take();
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].level, Warning);
  EXPECT_EQ(echoed[0].line, line);
}

TEST_F(LogFolderTest, UnopenableFileStillEchoesAndIsRetriedAtTheNextLine) {
  // The temporary stream is closed at the end of this statement, so the obstacle is in place
  // before the writer starts.
  std::ofstream(logDir()) << "a file where the folder belongs";
  start();
  LogMessage(Error, "lost");
  EXPECT_EQ(EchoRecorder::Take().size(), 1u);

  fs::remove(logDir());
  // The clock has not moved since the failure, so the retry waits for no interval. The failed line
  // is not made up for: the file holds "kept" alone.
  LogMessage(Error, "kept");
  EXPECT_THAT(ReadLogLines(logPath(kToday, 0)), ElementsAre("12:00:00 [Error] kept"));
}

TEST(ConsoleEcho, WritesTheLineAsUtf8WithoutColourWhenNotATerminal) {
  // Capturing redirects standard output to a file, so the echo sees no terminal and must leave out
  // colour sequences.
  testing::internal::CaptureStdout();
  liblog::ConsoleEcho(Info, u"12:00:00 [Info] gr\u00fc\u00df\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "12:00:00 [Info] gr\u00fc\u00df\r\n");
}

}  // namespace
}  // namespace liblog_test
