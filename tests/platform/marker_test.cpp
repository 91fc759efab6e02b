// The marker files against files left behind by another user.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "platform/markers.h"
#include "tests/support/marker_probe.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

constexpr uid_t kFileOwner = 65534;  // "nobody": made the leftover files
constexpr uid_t kOtherUser = 65533;  // neither root nor the files' owner
constexpr char kInstanceName[] = "KQ{test}";
constexpr char kConnectionName[] = "ChargeConn";

int ProtectedRegular() {
  int value = 0;
  std::ifstream("/proc/sys/fs/protected_regular") >> value;
  return value;
}

// A world-writable sticky folder, like /dev/shm, holding both marker files
// as another user left them.
class ForeignMarkers {
 public:
  ForeignMarkers() : mSticky(mDir.path() / "shm") {
    std::filesystem::permissions(mDir.path(), std::filesystem::perms(0755));
    std::filesystem::create_directory(mSticky);
    std::filesystem::permissions(mSticky, std::filesystem::perms(01777));
    for (const char* name : {kInstanceName, kConnectionName}) {
      const auto path = mSticky / name;
      std::ofstream(path) << "12345678";
      std::filesystem::permissions(path, std::filesystem::perms(0644));
      mChowned = mChowned && chown(path.c_str(), kFileOwner, kFileOwner) == 0;
    }
  }
  const std::filesystem::path& dir() const { return mSticky; }
  bool ready() const { return mChowned; }

 private:
  TempDir mDir;
  std::filesystem::path mSticky;
  bool mChowned = true;
};

// Both markers taken in the folder; 0 when each is held, else which failed.
int TakeBothMarkers(const std::filesystem::path& dir) {
  platform::InstanceMarker instance;
  if (instance.acquire(dir, kInstanceName) != platform::InstanceMarker::Result::Acquired) return 1;
  if (!testing_support::MarkerHeld(dir / kInstanceName)) return 2;
  platform::ConnectionMarker connection;
  if (connection.create(dir / kConnectionName) != platform::ConnectionMarker::Result::Created) {
    return 3;
  }
  if (!testing_support::MarkerHeld(dir / kConnectionName)) return 4;
  return 0;
}

// Runs body in a child process as another user; its result or -1.
int RunAsUser(uid_t uid, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Markers, RootUsesAnotherUsersFilesInAStickyFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files another owner";
  if (ProtectedRegular() == 0) {
    GTEST_SKIP() << "fs.protected_regular is 0: root may open another user's file with O_CREAT";
  }
  ForeignMarkers markers;
  ASSERT_TRUE(markers.ready());
  EXPECT_EQ(TakeBothMarkers(markers.dir()), 0);
  // Root could write it, but it is not ours: the maker's process id stays.
  EXPECT_EQ(testing_support::ReadFile(markers.dir() / kInstanceName), "12345678");
}

TEST(Markers, AnotherUserUsesFilesItMayOnlyRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files another owner";
  ForeignMarkers markers;
  ASSERT_TRUE(markers.ready());
  EXPECT_EQ(RunAsUser(kOtherUser, [&] { return TakeBothMarkers(markers.dir()); }), 0);
  // Files of their owner stay as they were.
  EXPECT_EQ(testing_support::ReadFile(markers.dir() / kInstanceName), "12345678");
  EXPECT_TRUE(std::filesystem::exists(markers.dir() / kInstanceName));
}

TEST(InstanceMarker, ReleaseRemovesTheFileItMade) {
  TempDir dir;
  platform::InstanceMarker marker;
  ASSERT_EQ(marker.acquire(dir.path(), kInstanceName), platform::InstanceMarker::Result::Acquired);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kInstanceName));
  marker.release();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kInstanceName));
}

// What another user may plant under a marker's name, beside a file of
// theirs that a symlink could point at.
struct Planted {
  const char* name;
  void (*plant)(const std::filesystem::path& path, const std::filesystem::path& target);
  friend void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }
};

void PlantSymlink(const std::filesystem::path& path, const std::filesystem::path& target) {
  std::filesystem::create_symlink(target, path);
}
void PlantDanglingSymlink(const std::filesystem::path& path, const std::filesystem::path& target) {
  std::filesystem::create_symlink(target.string() + "-absent", path);
}
void PlantFifo(const std::filesystem::path& path, const std::filesystem::path&) {
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
}
void PlantFolder(const std::filesystem::path& path, const std::filesystem::path&) {
  std::filesystem::create_directory(path);
}

const Planted kPlanted[] = {
    {"Symlink", PlantSymlink},
    {"DanglingSymlink", PlantDanglingSymlink},
    {"Fifo", PlantFifo},
    {"Folder", PlantFolder},
};

class PlantedMarker : public testing::TestWithParam<Planted> {
 protected:
  PlantedMarker() { std::ofstream(mTarget) << "precious"; }
  void plant(const std::filesystem::path& path) { GetParam().plant(path, mTarget); }
  // The planted name and the file it may point at are as they were.
  void expectUntouched(const std::filesystem::path& path) {
    EXPECT_EQ(testing_support::ReadFile(mTarget), "precious");
    std::error_code error;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path, error)));
  }

  TempDir mDir;
  std::filesystem::path mTarget = mDir.path() / "target";
};

TEST_P(PlantedMarker, InstanceMarkerIsRefusedAndLeftAlone) {
  plant(mDir.path() / kInstanceName);
  platform::InstanceMarker marker;
  EXPECT_EQ(marker.acquire(mDir.path(), kInstanceName),
            platform::InstanceMarker::Result::NotRegularFile);
  EXPECT_FALSE(marker.held());
  marker.release();
  expectUntouched(mDir.path() / kInstanceName);
}

// A FIFO must not hold the caller: opening one for reading waits for a
// writer unless told not to.
TEST_P(PlantedMarker, ConnectionMarkerIsRefusedAndLeftAlone) {
  const auto path = mDir.path() / kConnectionName;
  plant(path);
  {
    platform::ConnectionMarker marker;
    EXPECT_EQ(marker.create(path), platform::ConnectionMarker::Result::NotRegularFile);
    EXPECT_FALSE(marker.present());
  }
  expectUntouched(path);
}

INSTANTIATE_TEST_SUITE_P(Markers, PlantedMarker, testing::ValuesIn(kPlanted),
                         [](const testing::TestParamInfo<Planted>& info) {
                           return std::string(info.param.name);
                         });

// A hard link gives another file the marker's name; that file keeps its
// content and its name.
TEST(InstanceMarker, FileWithASecondNameIsUsedWithoutWritingIt) {
  TempDir dir;
  const auto other = dir.path() / "other";
  std::ofstream(other) << "precious";
  std::filesystem::create_hard_link(other, dir.path() / kInstanceName);
  platform::InstanceMarker marker;
  ASSERT_EQ(marker.acquire(dir.path(), kInstanceName), platform::InstanceMarker::Result::Acquired);
  EXPECT_TRUE(testing_support::MarkerHeld(other));
  marker.release();
  EXPECT_EQ(testing_support::ReadFile(other), "precious");
}

}  // namespace
