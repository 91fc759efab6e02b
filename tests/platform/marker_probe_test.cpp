// The connection marker against another program's exclusive lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/markers.h"
#include "tests/support/marker_probe.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file left by an earlier run that another program holds exclusively
// (a script's `flock -x`, or someone keeping the marker down) neither stops
// the marker nor outlives it.
TEST(ConnectionMarker, ComesUpAtOnceWhileAnotherProgramHoldsTheOldFile) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "ChargeConn";
  std::ofstream(path) << "";
  const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ASSERT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);

  platform::ConnectionMarker marker;
  ASSERT_EQ(marker.create(path), platform::ConnectionMarker::Result::Created);
  EXPECT_TRUE(testing_support::MarkerHeld(path));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"ChargeConn"});
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));

  marker.remove();
  EXPECT_TRUE(Entries(dir.path()).empty());
  EXPECT_FALSE(testing_support::MarkerHeld(path));
  close(probe);
}

// Whatever fails, nothing made on the way stays in the folder.
TEST(ConnectionMarker, AFailureLeavesNothingBehind) {
  testing_support::TempDir dir;
  std::filesystem::create_directory(dir.path() / "ChargeConn");
  platform::ConnectionMarker marker;
  EXPECT_EQ(marker.create(dir.path() / "ChargeConn"),
            platform::ConnectionMarker::Result::NotRegularFile);
  EXPECT_EQ(marker.create(dir.path() / "absent" / "ChargeConn"),
            platform::ConnectionMarker::Result::Failed);
  EXPECT_FALSE(marker.present());
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"ChargeConn"});
}

TEST(ConnectionMarker, AnAbsentFileIsCreatedAndRemovedAgain) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "ChargeConn";
  platform::ConnectionMarker marker;
  ASSERT_EQ(marker.create(path), platform::ConnectionMarker::Result::Created);
  EXPECT_TRUE(std::filesystem::exists(path));
  marker.remove();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(marker.present());
}

}  // namespace
