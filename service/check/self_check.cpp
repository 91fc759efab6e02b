#include "service/check/self_check.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "service/check/check_line.h"
#include "service/check/checks.h"

namespace {

struct Check {
  const char* subject;  // named when the check overruns
  CheckLines (*run)(const SelfCheckSetup& setup);
};

// In the order of the report.
const Check kChecks[] = {
    {"config.toml", CheckConfigFile},   {"charge.conf", CheckChargeConf},
    {"command key prefix", CheckKeyPrefix}, {"cloud", CheckCloud},
    {"relay", CheckRelay},              {"billing", CheckBilling},
    {"control port", CheckControlPort}, {"folders", CheckFolders},
    {"journal", CheckJournal},          {"markers", CheckMarkers},
};

CheckLines Guarded(const Check& check, const SelfCheckSetup& setup) {
  try {
    return check.run(setup);
  } catch (const std::exception& error) {
    return {{Verdict::Fail, check.subject, std::string("check failed: ") + error.what()}};
  }
}

// The checks' results as they come in, shared with their threads. One lock
// and condition rather than a future each: in the Windows build, futures made
// ready by ten threads at once were seen to fail (one result set twice,
// another never).
struct Results {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::optional<CheckLines>> lines{std::size(kChecks)};
};

// Starts check i on a thread of its own, which the caller joins (a detached
// thread that had not begun yet was seen to crash the Windows build); a
// thread the system refuses is a failed check.
void Start(std::size_t i, const std::shared_ptr<const SelfCheckSetup>& setup,
           const std::shared_ptr<Results>& results, std::vector<std::thread>* threads) {
  try {
    threads->emplace_back([i, setup, results] {
      CheckLines lines = Guarded(kChecks[i], *setup);
      std::lock_guard<std::mutex> hold(results->lock);
      results->lines[i] = std::move(lines);
      results->arrived.notify_all();
    });
  } catch (const std::system_error& error) {
    std::lock_guard<std::mutex> hold(results->lock);
    results->lines[i] = CheckLines{
        {Verdict::Fail, kChecks[i].subject, std::string("check not started: ") + error.what()}};
  }
}

}  // namespace

int RunSelfCheck(const SelfCheckSetup& given) {
  const auto setup = std::make_shared<const SelfCheckSetup>(given);
  const auto results = std::make_shared<Results>();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(kChecks); ++i) Start(i, setup, results, &threads);
  const auto deadline = std::chrono::steady_clock::now() + setup->runLimit;
  CheckLines all;
  bool overran = false;
  {
    std::unique_lock<std::mutex> hold(results->lock);
    for (std::size_t i = 0; i < std::size(kChecks); ++i) {
      std::optional<CheckLines>& lines = results->lines[i];
      if (!results->arrived.wait_until(hold, deadline, [&] { return lines.has_value(); })) {
        overran = true;
        all.push_back({Verdict::Fail, kChecks[i].subject,
                       fmt::format("no result within the run's {} ms", setup->runLimit.count())});
      } else {
        for (CheckLine& line : *lines) all.push_back(std::move(line));
      }
    }
  }
  std::string report;
  for (const CheckLine& line : all) report += FormatCheckLine(line);
  report += FormatSummary(all);
  platform::WriteStdout(report);
  const int status = ExitStatusOf(all);
  // A check that overran may go on for long: the run ends without it.
  if (overran) std::_Exit(status);
  for (std::thread& thread : threads) thread.join();
  return status;
}

