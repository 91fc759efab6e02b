// The real launcher program in a temporary installation tree, with a test
// voice program of a mixed-case name. Runs on Linux and, under Wine, on
// Windows.
#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "tests/support/launcher_harness.h"
#include "tests/support/wait.h"

namespace {

using launcher_test::Lower;
using launcher_test::Process;
using launcher_test::Upper;
using testing_support::WaitUntil;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
// When the launcher is to do nothing there is no event to wait for: this is
// how long a start or an exit would have had to show.
constexpr auto kQuietPeriod = 1500ms;

class LauncherProcessTest : public ::testing::Test {
 protected:
  void configure(const std::string& voiceProgram) {
    mTree.writeConfig(launcher_test::ExampleConfig(voiceProgram, mTree.addElevation()));
  }
  std::unique_ptr<Process> startLauncher() { return mTree.startLauncher(mTree.programFolder()); }
  int voiceCount() const { return mTree.countProcesses(mVoice); }
  bool voiceRuns() const { return voiceCount() == 1; }
  // True when the launcher ended or started anything within the quiet period.
  bool somethingHappens(Process& launcher) {
    return WaitUntil(
        [&] { return !launcher.running() || voiceCount() > 1 || !mTree.elevationLog().empty(); },
        kQuietPeriod);
  }

  launcher_test::InstallTree mTree;
  const std::string mVoice = launcher_test::UniqueVoiceName();
};

TEST_F(LauncherProcessTest, SecondLauncherExitsWithZeroWhileTheFirstStays) {
  mTree.addVoiceProgram(mVoice);
  configure(mVoice);
  auto first = startLauncher();
  ASSERT_TRUE(WaitUntil([&] { return voiceRuns(); }, kStartTimeout));
  auto second = startLauncher();
  EXPECT_EQ(second->waitExit(kStartTimeout), launcher::kExitOtherInstance);
  EXPECT_TRUE(first->running());
  EXPECT_EQ(voiceCount(), 1);
}

TEST_F(LauncherProcessTest, VoiceProgramThatIsNotRunningIsStartedOnce) {
  mTree.addVoiceProgram(mVoice);
  configure(mVoice);
  auto launcher = startLauncher();
  ASSERT_TRUE(WaitUntil([&] { return voiceRuns(); }, kStartTimeout));
  EXPECT_FALSE(WaitUntil([&] { return !launcher->running() || voiceCount() > 1; }, kQuietPeriod));
#ifndef _WIN32
  // Through the elevation command, with the program found in the working folder.
  EXPECT_EQ(mTree.elevationLog(),
            std::vector<std::string>{(mTree.programFolder() / mVoice).string()});
#endif
}

std::string Same(std::string text) { return text; }

struct LetterCase {
  const char* name;
  std::string (*change)(std::string);
  friend void PrintTo(const LetterCase& letters, std::ostream* out) { *out << letters.name; }
};

class RunningVoiceProgramTest : public LauncherProcessTest,
                                public ::testing::WithParamInterface<LetterCase> {};

TEST_P(RunningVoiceProgramTest, UnderAnyLetterCaseIsNotStartedAgainAndTheLauncherStays) {
  auto voice = mTree.startProgram(mTree.addVoiceProgram(mVoice));
  ASSERT_TRUE(WaitUntil([&] { return voiceRuns(); }));
  configure(GetParam().change(mVoice));
  auto launcher = startLauncher();
  EXPECT_FALSE(somethingHappens(*launcher));
  EXPECT_EQ(voiceCount(), 1);
  EXPECT_TRUE(mTree.elevationLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RunningVoiceProgramTest,
                         ::testing::Values(LetterCase{"Same", Same}, LetterCase{"Lower", Lower},
                                           LetterCase{"Upper", Upper}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherProcessTest, VoiceProgramThatCannotBeFoundEndsWithOne) {
  configure(mVoice);
  auto launcher = startLauncher();
  EXPECT_EQ(launcher->waitExit(kStartTimeout), launcher::kExitStartFailed);
  EXPECT_TRUE(mTree.elevationLog().empty());
}

// "../../config/config.toml" is then some other file that does not exist, so
// the defaults apply, and no program of the default name is found.
TEST_F(LauncherProcessTest, FromAnotherWorkingFolderNoSettingsAndNoVoiceProgramAreFound) {
  mTree.addVoiceProgram(mVoice);
  configure(mVoice);
  const auto elsewhere = mTree.root() / "elsewhere" / "deeper";
  std::filesystem::create_directories(elsewhere);
  auto launcher = mTree.startLauncher(elsewhere);
  EXPECT_EQ(launcher->waitExit(kStartTimeout), launcher::kExitStartFailed);
  EXPECT_EQ(voiceCount(), 0);
  EXPECT_TRUE(mTree.elevationLog().empty());
}

// The voice program outlives the launcher; it must not keep the launcher's
// instance claim, or no launcher could run again.
TEST_F(LauncherProcessTest, NextLauncherRunsAfterTheFirstEndedWhileTheVoiceProgramGoesOn) {
  mTree.addVoiceProgram(mVoice);
  configure(mVoice);
  auto first = startLauncher();
  ASSERT_TRUE(WaitUntil([&] { return voiceRuns(); }, kStartTimeout));
  first->kill();
  const auto started = mTree.elevationLog().size();
  auto second = startLauncher();
  EXPECT_FALSE(WaitUntil([&] { return !second->running() || voiceCount() > 1; }, kQuietPeriod));
  EXPECT_EQ(mTree.elevationLog().size(), started);
}

TEST_F(LauncherProcessTest, IsProcessRunningComparesTheFileNameWithoutCase) {
  auto voice = mTree.startProgram(mTree.addVoiceProgram(mVoice));
  ASSERT_TRUE(WaitUntil([&] { return voiceRuns(); }));
  const std::pair<std::string, bool> cases[] = {
      {mVoice, true},        {Lower(mVoice), true},     {Upper(mVoice), true},
      {mVoice + "x", false}, {mVoice.substr(1), false}, {"", false},
  };
  for (const auto& [name, running] : cases)
    EXPECT_EQ(launcher::IsProcessRunning(name), running) << name;
  voice->kill();
  EXPECT_TRUE(WaitUntil([&] { return !launcher::IsProcessRunning(mVoice); }));
}

}  // namespace
