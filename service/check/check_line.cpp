/*
 * Turns check results into text and an exit status. Both the summary and the status count verdicts
 * through CountOf.
 */
#include "service/check/check_line.h"

#include <fmt/format.h>

namespace {

const char* VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok: return "OK";
    case Verdict::Warn: return "WARN";
    case Verdict::Fail: return "FAIL";
  }
  return "FAIL";
}

int CountOf(const std::vector<CheckLine>& lines, Verdict verdict) {
  int count = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const CheckLine& line : lines) count += line.verdict == verdict;
  return count;
}

}  // namespace

std::string FormatCheckLine(const CheckLine& line) {
  // Four columns fit the longest verdicts, so "OK" gains two spaces and the subjects line up.
  return fmt::format("{:<4} {}: {}\n", VerdictText(line.verdict), line.subject, line.reason);
}

std::string FormatSummary(const std::vector<CheckLine>& lines) {
  return fmt::format("summary: {} checks, {} OK, {} WARN, {} FAIL\n", lines.size(),
                     CountOf(lines, Verdict::Ok), CountOf(lines, Verdict::Warn),
                     CountOf(lines, Verdict::Fail));
}

int ExitStatusOf(const std::vector<CheckLine>& lines) {
  // Failures are tested first, so one FAIL among several WARN lines gives 2.
  if (CountOf(lines, Verdict::Fail) > 0) return 2;
  if (CountOf(lines, Verdict::Warn) > 0) return 1;
  return 0;
}
