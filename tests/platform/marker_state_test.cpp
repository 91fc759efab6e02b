// The markers as the self-check sees them, with real markers of this process.
#include "platform/marker_probe.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/markers.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::MarkerState;

// Machine-wide on Windows: names no other test uses.
std::string OwnName(const char* stem) { return std::string(stem) + "-state-test"; }

TEST(MarkerState, TheInstanceMarkerIsHeldWhileItsHolderLives) {
  testing_support::TempDir dir;
  const std::string name = OwnName("KQ{probe-instance}");
  EXPECT_EQ(platform::ProbeInstanceMarker(dir.path(), name), MarkerState::Absent);
  {
    platform::InstanceMarker marker;
    ASSERT_EQ(marker.acquire(dir.path(), name), platform::InstanceMarker::Result::Acquired);
    EXPECT_EQ(platform::ProbeInstanceMarker(dir.path(), name), MarkerState::Held);
    // The probe left the holder's lock as it was.
    EXPECT_TRUE(marker.held());
  }
  EXPECT_EQ(platform::ProbeInstanceMarker(dir.path(), name), MarkerState::Absent);
}

TEST(MarkerState, TheConnectionMarkerIsHeldWhileUp) {
  testing_support::TempDir dir;
  const std::filesystem::path path = dir.path() / OwnName("ChargeConnProbe");
  EXPECT_EQ(platform::ProbeConnectionMarker(path), MarkerState::Absent);
  platform::ConnectionMarker marker;
  ASSERT_EQ(marker.create(path), platform::ConnectionMarker::Result::Created);
  EXPECT_EQ(platform::ProbeConnectionMarker(path), MarkerState::Held);
  EXPECT_TRUE(marker.present());
  marker.remove();
  EXPECT_EQ(platform::ProbeConnectionMarker(path), MarkerState::Absent);
}

}  // namespace
