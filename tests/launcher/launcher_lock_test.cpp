// Linux: the launcher's instance lock against what another local user may
// put in its place. Such a lock is an error (status 1), never taken for a
// launcher that runs: that would keep the voice program from ever starting.
#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "tests/support/launcher_harness.h"
#include "tests/support/wait.h"

namespace {

using launcher_test::InstallTree;
using testing_support::WaitUntil;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;

class LauncherLockTest : public ::testing::Test {
 protected:
  LauncherLockTest() {
    mTree.addVoiceProgram(mVoice);
    mTree.writeConfig(launcher_test::ExampleConfig(mVoice, mTree.addElevation()));
  }
  int voiceCount() const { return mTree.countProcesses(mVoice); }
  // Ends with 1 before anything is started.
  void expectRefused(launcher_test::Process& launcher) {
    EXPECT_EQ(launcher.waitExit(kStartTimeout), launcher::kExitStartFailed);
    EXPECT_EQ(voiceCount(), 0);
    EXPECT_TRUE(mTree.elevationLog().empty());
  }

  InstallTree mTree;
  const std::string mVoice = launcher_test::UniqueVoiceName();
};

TEST_F(LauncherLockTest, WithoutRuntimeFolderTheLockLivesInAnOwnerOnlyFolderOfItsOwn) {
  auto first = mTree.startLauncherWithoutRuntimeDir(mTree.programFolder());
  ASSERT_TRUE(WaitUntil([&] { return voiceCount() == 1; }, kStartTimeout));
  const auto folder = mTree.lockFolderWithoutRuntimeDir();
  const auto status = std::filesystem::symlink_status(folder);
  EXPECT_TRUE(std::filesystem::is_directory(status));
  EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms(0700));
  // The folders it had to make on the way are owner-only too.
  EXPECT_EQ(std::filesystem::status(folder.parent_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0700));

  auto second = mTree.startLauncherWithoutRuntimeDir(mTree.programFolder());
  EXPECT_EQ(second->waitExit(kStartTimeout), launcher::kExitOtherInstance);
  EXPECT_TRUE(first->running());
}

// Another user may make any name in the temporary folder, such as the lock
// folder earlier versions used there: it no longer concerns the launcher.
TEST_F(LauncherLockTest, AFolderAnotherUserMadeInTheTemporaryFolderDoesNotMatter) {
  std::filesystem::create_directories(mTree.tmpFolder());
  const auto planted = mTree.earlierLockFolderInTmp();
  std::filesystem::create_directory(planted);
  std::filesystem::permissions(planted, std::filesystem::perms(0700));
  if (!launcher_test::GiveToAnotherUser(planted)) {
    GTEST_SKIP() << "needs root to give the folder another owner";
  }
  auto launcher = mTree.startLauncherWithoutRuntimeDir(mTree.programFolder());
  EXPECT_TRUE(WaitUntil([&] { return voiceCount() == 1; }, kStartTimeout));
  EXPECT_TRUE(launcher->running());
}

// What may stand under the lock folder's name (the user's own home could
// still hold it, by mistake or from a restored backup).
struct PlantedFolder {
  const char* name;
  // False when this user cannot plant it.
  bool (*plant)(const InstallTree& tree, const std::filesystem::path& folder);
  friend void PrintTo(const PlantedFolder& planted, std::ostream* out) { *out << planted.name; }
};

bool OpenToOthers(const InstallTree&, const std::filesystem::path& folder) {
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0777));
  return true;
}

bool OfAnotherUser(const InstallTree&, const std::filesystem::path& folder) {
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0700));
  return launcher_test::GiveToAnotherUser(folder);
}

// The link's target is ours and owner-only: the link itself is what counts.
bool SymlinkToOurFolder(const InstallTree& tree, const std::filesystem::path& folder) {
  const auto target = tree.root() / "elsewhere";
  std::filesystem::create_directory(target);
  std::filesystem::permissions(target, std::filesystem::perms(0700));
  std::filesystem::create_directory_symlink(target, folder);
  return true;
}

bool PlainFile(const InstallTree& tree, const std::filesystem::path& folder) {
  tree.writeFile(folder, "");
  return true;
}

const PlantedFolder kPlantedFolders[] = {
    {"OpenToOthers", OpenToOthers},
    {"OfAnotherUser", OfAnotherUser},
    {"SymlinkToOurFolder", SymlinkToOurFolder},
    {"PlainFile", PlainFile},
};

class PlantedLockFolderTest : public LauncherLockTest,
                              public ::testing::WithParamInterface<PlantedFolder> {};

TEST_P(PlantedLockFolderTest, EndsTheLauncherWithOneAndStartsNothing) {
  std::filesystem::create_directories(mTree.lockFolderWithoutRuntimeDir().parent_path());
  if (!GetParam().plant(mTree, mTree.lockFolderWithoutRuntimeDir())) {
    GTEST_SKIP() << "needs root to give the folder another owner";
  }
  auto launcher = mTree.startLauncherWithoutRuntimeDir(mTree.programFolder());
  expectRefused(*launcher);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLockFolderTest, ::testing::ValuesIn(kPlantedFolders),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO would hold the open for good; a symlink would lock its target.
TEST_F(LauncherLockTest, LockNameThatIsNoRegularFileEndsTheLauncherWithOne) {
  const auto lock = mTree.root() / "run" / "kqvoice64_single_instance";
  ASSERT_TRUE(launcher_test::MakeFifo(lock));
  auto launcher = mTree.startLauncher(mTree.programFolder());
  expectRefused(*launcher);
  std::filesystem::remove(lock);
  std::filesystem::create_symlink(mTree.root() / "target", lock);
  auto again = mTree.startLauncher(mTree.programFolder());
  expectRefused(*again);
  EXPECT_FALSE(std::filesystem::exists(mTree.root() / "target"));
}

}  // namespace
