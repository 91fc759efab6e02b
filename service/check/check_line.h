// The self-check's report: one line per thing checked, a verdict and a
// short reason, then a summary; and the exit status they make. Pure
// functions of their arguments, any thread.
#pragma once

#include <string>
#include <vector>

enum class Verdict { Ok, Warn, Fail };

struct CheckLine {
  Verdict verdict = Verdict::Ok;
  std::string subject;  // the thing checked: "config.toml http_port", "relay"
  std::string reason;
};

// "OK   subject: reason\n" (the verdict padded to one width).
std::string FormatCheckLine(const CheckLine& line);
// "summary: N checks, a OK, b WARN, c FAIL\n".
std::string FormatSummary(const std::vector<CheckLine>& lines);
// 0 when every line is OK, 1 when some warn and none fails, 2 when any fails.
int ExitStatusOf(const std::vector<CheckLine>& lines);
