// The connection marker against another program's brief exclusive test.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(ConnectionMarker, ComesUpAfterAnotherProgramsBriefExclusiveTest) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "ChargeConn";
  std::ofstream(path) << "";  // left by an earlier run
  // An flock lock belongs to the open file description, so this descriptor conflicts with the
  // marker's own even inside one process.
  const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ASSERT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);

  platform::ConnectionMarker marker;
  // Runs on a second thread because create has to meet the lock while this thread still holds it.
  auto created = std::async(std::launch::async, [&] { return marker.create(path); });
  // The probe's test lasts as long as a script's `flock -n -x` call.
  std::this_thread::sleep_for(100ms);
  flock(probe, LOCK_UN);

  // Waits for create to end; Created shows that the early conflict was not taken as final.
  EXPECT_EQ(created.get(), platform::ConnectionMarker::Result::Created);
  EXPECT_TRUE(marker.present());
  const int locked = flock(probe, LOCK_EX | LOCK_NB);
  // Saved at once, since later calls may change errno.
  const int error = errno;
  EXPECT_NE(locked, 0);
  // The same exclusive test that succeeded before the marker existed is now refused, so the marker
  // holds a lock on the file.
  EXPECT_EQ(error, EWOULDBLOCK);
  close(probe);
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
