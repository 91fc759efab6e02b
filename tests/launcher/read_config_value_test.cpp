// The launcher's settings reader: plain key=value lines, no TOML.
#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "tests/support/launcher_harness.h"

namespace {

using launcher::LauncherSettings;
using launcher::ReadConfigValue;

// An absent value and an empty one are different results: std::nullopt means that no line set the
// key, "" that a line set it to nothing.
struct ReadCase {
  const char* name;
  const char* text;
  std::optional<std::string> value;  // of the key "voice_program"
  friend void PrintTo(const ReadCase& read, std::ostream* out) { *out << read.name; }
};

// A key must begin in the first column, and the line splits at its first equals sign. From
// "voice_program \t=  \tkq voice \t" the blanks before the sign and those around the value go,
// while the one inside "kq voice" stays. Quotes and a trailing "# b" are left in the value; taking
// quotes off is a separate step, StripQuotes.
const ReadCase kReadCases[] = {
    {"Plain", "voice_program=kqvoice\n", "kqvoice"},
    {"BlanksAndTabsAroundKeyEndAndValue", "voice_program \t=  \tkq voice \t\n", "kq voice"},
    {"IndentedByABlankDoesNotCount", " voice_program = kqvoice\n", std::nullopt},
    {"IndentedByATabDoesNotCount", "\tvoice_program = kqvoice\n", std::nullopt},
    {"KeyIsCaseSensitive", "Voice_Program = kqvoice\n", std::nullopt},
    {"LastLineWins", "voice_program = a\nvoice_program = b\nother = c\n", "b"},
    {"IndentedLaterLineDoesNotOverride", "voice_program = a\n voice_program = b\n", "a"},
    {"QuotesAreKept", "voice_program = \"kqvoice\"\n", "\"kqvoice\""},
    {"SectionsAreIgnored", "[kqvoice64]\nvoice_program = a\n[config]\nip = x\n", "a"},
    {"CommentedLineHasAnotherKey", "# voice_program = a\n", std::nullopt},
    {"CommentAfterValueIsPartOfIt", "voice_program = a # b\n", "a # b"},
    {"LineWithoutEqualsIsSkipped", "voice_program\n", std::nullopt},
    {"FirstEqualsSplits", "voice_program = a=b\n", "a=b"},
    {"EmptyValue", "voice_program =   \n", ""},
    {"CarriageReturnOfWindowsLines", "voice_program = kqvoice\r\nx = y\r\n", "kqvoice"},
    {"LastLineWithoutNewline", "x = y\nvoice_program = kqvoice", "kqvoice"},
    {"LongerKeyDoesNotMatch", "voice_program_2 = a\n", std::nullopt},
    {"EmptyFile", "", std::nullopt},
};

class ReadConfigValueTest : public ::testing::TestWithParam<ReadCase> {
 protected:
  // Has to name the file that writeConfig writes. With another path the reader would find no file,
  // and the cases that expect std::nullopt could not tell the difference.
  std::string configPath() const { return (mTree.root() / "config" / "config.toml").string(); }

  launcher_test::InstallTree mTree;
};

TEST_P(ReadConfigValueTest, ReadsTheValueOfTheKey) {
  mTree.writeConfig(GetParam().text);
  EXPECT_EQ(ReadConfigValue(configPath(), "voice_program"), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Lines, ReadConfigValueTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// No configuration is written first. A missing file gives the same result as a missing key, so
// callers need no separate check. As a TEST_F this has no parameter, and GetParam() must not be
// called in it.
TEST_F(ReadConfigValueTest, MissingFileGivesNothing) {
  EXPECT_EQ(ReadConfigValue(configPath(), "voice_program"), std::nullopt);
}

TEST(StripQuotes, TakesOffOnePairOfSurroundingDoubleOrSingleQuotesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"kqvoice\"", "kqvoice"}, {"kqvoice", "kqvoice"}, {"\"\"", ""},   {"\"", "\""},
      {"\"a\" # b", "\"a\" # b"}, {"\"\"a\"\"", "\"a\""},
      // The literal strings the config header recommends for Windows paths.
      {"'voiceapp.exe'", "voiceapp.exe"}, {"''", ""}, {"'", "'"}, {"''a''", "'a'"},
      {"'a\"", "'a\""}, {"\"a'", "\"a'"}, {"'C:\\kq\\voice.exe'", "C:\\kq\\voice.exe"},
      {"'a' # b", "'a' # b"},
  };
  for (const auto& [value, stripped] : cases) {
    EXPECT_EQ(launcher::StripQuotes(value), stripped) << value;
  }
}

class LauncherSettingsTest : public ReadConfigValueTest {
 protected:
  // The order is voice program, then elevation. Both are texts, so the compiler would not notice
  // them swapped.
  const LauncherSettings mDefaults{"kqvoice", "pkexec"};
};

TEST_F(LauncherSettingsTest, MissingFileKeepsTheDefaults) {
  const auto settings = launcher::ReadLauncherSettings(configPath(), mDefaults);
  EXPECT_EQ(settings.voiceProgram, "kqvoice");
  EXPECT_EQ(settings.elevation, "pkexec");
}

// A key that is present but empty replaces its default: voice_elevation = "" gives an empty text,
// not "pkexec". This is how a user turns elevation off, since an empty setting starts the program
// directly.
TEST_F(LauncherSettingsTest, QuotedValuesAreUsedWithoutTheirQuotes) {
  mTree.writeConfig("[kqvoice64]\nvoice_program = \"KqVoice\"\nvoice_elevation = \"\"\n");
  const auto settings = launcher::ReadLauncherSettings(configPath(), mDefaults);
  EXPECT_EQ(settings.voiceProgram, "KqVoice");
  EXPECT_EQ(settings.elevation, "");
}

TEST_F(LauncherSettingsTest, SingleQuotedValuesAreUsedWithoutTheirQuotes) {
  mTree.writeConfig("[kqvoice64]\nvoice_program = 'voiceapp.exe'\nvoice_elevation = ''\n");
  const auto settings = launcher::ReadLauncherSettings(configPath(), mDefaults);
  EXPECT_EQ(settings.voiceProgram, "voiceapp.exe");
  EXPECT_EQ(settings.elevation, "");
}

// The defaults apply key by key: the file sets only the elevation, and the voice program still
// comes from mDefaults.
TEST_F(LauncherSettingsTest, MissingKeyKeepsItsDefault) {
  mTree.writeConfig("voice_elevation = sudo\n");
  const auto settings = launcher::ReadLauncherSettings(configPath(), mDefaults);
  EXPECT_EQ(settings.voiceProgram, "kqvoice");
  EXPECT_EQ(settings.elevation, "sudo");
}

}  // namespace
