// What the tests of the real program share: the names they take from the
// test support, the program's lines they look for, and small helpers. Each
// test file says `using namespace e2e_test;` inside its own namespace.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/marker_probe.h"
#include "tests/support/service_process.h"

namespace e2e_test {

using namespace std::chrono_literals;
using testing_support::MarkerHeld;
using testing_support::ProcessEnd;
using testing_support::ReadFile;
using testing_support::ServiceProcess;
using testing_support::ServiceTree;
using testing_support::TestsWindowsProgram;
using testing_support::WriteTextFile;

inline constexpr char kStart[] = "[Info] kqchadapter start.";
inline constexpr char kStop[] = "[Info] kqchadapter stop.";
inline constexpr char kDuplicate[] = "[Warning] kqchadapter duplicate process.";

// The first host report leaves about 30 s after the start, at a pass of the
// 5 s periodic worker.
inline constexpr auto kFirstReport = 45s;

// Skips a test of something only the Linux program has when the tests run
// the Windows program (service_program.h), saying why.
#define SKIP_FOR_WINDOWS_PROGRAM(why)                                 \
  if (testing_support::TestsWindowsProgram())                         \
  GTEST_SKIP() << "not for the Windows program: " << why

inline bool Contains(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

}  // namespace e2e_test
