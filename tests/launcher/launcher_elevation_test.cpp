// Linux: how the launcher finds the voice program and hands it to the
// elevation command.
#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "tests/support/launcher_harness.h"
#include "tests/support/wait.h"

namespace {

using testing_support::WaitUntil;
using namespace std::chrono_literals;

// Upper bound for both kinds of wait here: for the launcher's exit and for the voice program to
// appear.
constexpr auto kStartTimeout = 20s;

// GoogleTest builds a new fixture object for each test, so each gets its own tree and its own
// voice program name. Processes are counted by that name, which must therefore also be the one
// written to the configuration.
class LauncherElevationTest : public ::testing::Test {
 protected:
  int voiceCount() const { return mTree.countProcesses(mVoice); }

  launcher_test::InstallTree mTree;
  const std::string mVoice = launcher_test::UniqueVoiceName();
};

struct FailureCase {
  const char* name;
  // The optional keeps "command is missing" apart from any exit status, 0 included.
  std::optional<int> exitCode;  // of the elevation command; nothing: it does not exist
  friend void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }
};

class ElevationFailureTest : public LauncherElevationTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ElevationFailureTest, EndsTheLauncherWithOneAndStartsNothing) {
  mTree.addVoiceProgram(mVoice);
  const auto exitCode = GetParam().exitCode;
  // With no exit code the setting names a path below the tree at which nothing is created, so
  // running the command itself fails. Otherwise addElevation supplies a command that ends with the
  // given code.
  const std::string elevation =
      exitCode ? mTree.addElevation(exitCode) : (mTree.root() / "no-such-command").string();
  mTree.writeConfig(launcher_test::ExampleConfig(mVoice, elevation));
  auto launcher = mTree.startLauncher(mTree.programFolder());
  // The exit is awaited before counting: a count of 0 taken while the launcher still works could
  // merely be too early.
  EXPECT_EQ(launcher->waitExit(kStartTimeout), launcher::kExitStartFailed);
  EXPECT_EQ(voiceCount(), 0);
}

// The launcher does not pass the command's status on: 126, 127, 1 and a command that cannot be run
// all end in the same kExitStartFailed.
INSTANTIATE_TEST_SUITE_P(Cases, ElevationFailureTest,
                         ::testing::Values(FailureCase{"Dismissed", 126},
                                           FailureCase{"NotAuthorised", 127},
                                           FailureCase{"Failed", 1},
                                           FailureCase{"MissingCommand", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

class DirectStartTest : public LauncherElevationTest,
                        public ::testing::WithParamInterface<std::string> {};

// Blanks alone count as no elevation command: " \t" contains no word to run, so it behaves like
// "".
TEST_P(DirectStartTest, EmptyElevationStartsTheProgramDirectly) {
  mTree.addVoiceProgram(mVoice);
  mTree.writeConfig(launcher_test::ExampleConfig(mVoice, GetParam()));
  auto launcher = mTree.startLauncher(mTree.programFolder());
  ASSERT_TRUE(WaitUntil([&] { return voiceCount() == 1; }, kStartTimeout));
  EXPECT_TRUE(launcher->running());
  EXPECT_TRUE(mTree.elevationLog().empty());
}

// The parameters themselves cannot serve as test names, which must be non-empty and free of
// blanks. A third value would need a name of its own here, because each index after 0 yields
// "Blanks" and GoogleTest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(Cases, DirectStartTest, ::testing::Values("", " \t"),
                         [](const auto& info) { return info.index == 0 ? "Empty" : "Blanks"; });

// The elevation setting is split into words and run without a shell.
TEST_F(LauncherElevationTest, ElevationWordsComeBeforeTheProgram) {
  mTree.addVoiceProgram(mVoice);
  // The two blanks must collapse into one word break, while "$HOME;x" must arrive as typed: a
  // shell would expand the variable and end the command at the semicolon.
  const auto elevation = mTree.addElevation() + "  --user $HOME;x";
  mTree.writeConfig(launcher_test::ExampleConfig(mVoice, elevation));
  auto launcher = mTree.startLauncher(mTree.programFolder());
  // The log is read after the program runs; the launcher works in its own process, and an earlier
  // look could find the log still empty.
  ASSERT_TRUE(WaitUntil([&] { return voiceCount() == 1; }, kStartTimeout));
  EXPECT_EQ(
      mTree.elevationLog(),
      std::vector<std::string>{"--user $HOME;x " + (mTree.programFolder() / mVoice).string()});
}

// A script runs as its interpreter; its own name is the process's comm name.
TEST_F(LauncherElevationTest, ScriptVoiceProgramIsFoundByItsName) {
  const auto script = mTree.programFolder() / mVoice;
  // The endless loop keeps the process alive long enough to be found.
  mTree.writeFile(script, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  // A script can be executed directly only with its execute bit set.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto voice = mTree.startProgram(script);
  EXPECT_TRUE(WaitUntil([&] { return launcher::IsProcessRunning(launcher_test::Lower(mVoice)); }));
}

struct ResolveCase {
  const char* name;
  bool inWorkingFolder;
  bool onSearchPath;
  // Must stay relative: joining an absolute path to the root with operator/ would replace the
  // root.
  const char* startedFrom;  // folder of the started file, below the tree
  friend void PrintTo(const ResolveCase& resolve, std::ostream* out) { *out << resolve.name; }
};

class ResolveTest : public LauncherElevationTest,
                    public ::testing::WithParamInterface<ResolveCase> {};

// Both copies bear the same name, so the process count cannot tell which one runs. The full path
// in the elevation log does: for "Both" it has to be the one below bin/x64, although "path" holds
// a copy too.
TEST_P(ResolveTest, WorkingFolderComesBeforeTheSearchPath) {
  if (GetParam().inWorkingFolder) mTree.addVoiceProgram(mVoice);
  if (GetParam().onSearchPath) mTree.addVoiceProgram(mVoice, mTree.root() / "path");
  mTree.writeConfig(launcher_test::ExampleConfig(mVoice, mTree.addElevation()));
  auto launcher = mTree.startLauncher(mTree.programFolder());
  ASSERT_TRUE(WaitUntil([&] { return voiceCount() == 1; }, kStartTimeout));
  EXPECT_EQ(mTree.elevationLog(),
            std::vector<std::string>{(mTree.root() / GetParam().startedFrom / mVoice).string()});
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveTest,
                         ::testing::Values(ResolveCase{"Both", true, true, "bin/x64"},
                                           ResolveCase{"SearchPathOnly", false, true, "path"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
