// The log files of the real program: UTF-16 with a byte order mark, one
// file per day, and a day change while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/e2e_preamble.h"
#include "tests/support/service_process.h"
#include "tests/support/wait.h"

namespace {

using namespace e2e_test;
using Clock = std::chrono::system_clock;

// Long enough for the program to start and write its first lines.
constexpr auto kLead = 8s;

// A zone whose local midnight falls at a given moment: its TZ setting, in
// the form both the C library and the Windows C runtime read, and the
// local dates before and after that midnight as YYYYMMDD.
struct MidnightZone {
  std::string tz;
  std::string dayBefore;
  std::string dayAfter;
};

std::string DateText(std::time_t utc, long eastSeconds) {
  const std::time_t local = utc + eastSeconds;
  std::tm date{};
  gmtime_r(&local, &date);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
  return text;
}

MidnightZone ZoneWithMidnightAt(std::time_t midnight) {
  constexpr long kDay = 24 * 3600;
  long east = (kDay - static_cast<long>(midnight % kDay)) % kDay;
  if (east > kDay / 2) east -= kDay;
  const long size = east < 0 ? -east : east;
  char tz[40];
  // The sign counts west of UTC, as in POSIX.
  std::snprintf(tz, sizeof tz, "TZ=XST%c%ld:%02ld:%02ld", east < 0 ? '+' : '-', size / 3600,
                size / 60 % 60, size % 60);
  return {tz, DateText(midnight - 1, east), DateText(midnight, east)};
}

std::vector<std::string> LogFileNames(const ServiceTree& tree) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(tree.logDir())) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ServiceLog, DayChangeWhileRunningMovesTheNextLinesToTheNewDaysFirstFile) {
  const std::time_t midnight = Clock::to_time_t(Clock::now() + kLead) + 1;
  const MidnightZone zone = ZoneWithMidnightAt(midnight);
  ServiceTree tree;
  tree.writeConfig("");
  ServiceProcess::Options options;
  options.environment = {zone.tz};
  ServiceProcess service(tree, options);
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  ASSERT_LT(Clock::now(), Clock::from_time_t(midnight)) << "the start took longer than the lead";

  // Nothing tells of the zone's midnight but the clock.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return Clock::now() >= Clock::from_time_t(midnight) + 500ms; }, kLead + 5s));
  service.signal(SIGTERM);
  ASSERT_EQ(service.waitForExit(10s), ProcessEnd::Exited(0)) << service.describe();

  const std::string before = "kqchadapter64-" + zone.dayBefore + "-00.log";
  const std::string after = "kqchadapter64-" + zone.dayAfter + "-00.log";
  ASSERT_EQ(LogFileNames(tree), (std::vector<std::string>{before, after})) << zone.tz;
  for (const auto& name : {before, after}) {
    EXPECT_EQ(ReadFile(tree.logDir() / name).substr(0, 2), "\xFF\xFE") << name;
  }
  const auto first = testing_support::ReadLogLines(tree.logDir() / before);
  const auto second = testing_support::ReadLogLines(tree.logDir() / after);
  ASSERT_GE(first.size(), 2u);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(first[1].substr(9), kStart);
  EXPECT_EQ(second[second.size() - 2].substr(9), kStop);
  // The lines carry the zone's time of day: the new day's start at 00.
  EXPECT_EQ(second.front().substr(0, 3), "00:") << second.front();
  EXPECT_EQ(first.back().substr(0, 6), "23:59:") << first.back();
}

}  // namespace
