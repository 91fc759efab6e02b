#include "service/check/self_check.h"

#include <fmt/format.h>

#include <cstdlib>
#include <future>
#include <memory>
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

}  // namespace

int RunSelfCheck(const SelfCheckSetup& given) {
  // Shared with the threads, which may outlive this call.
  const auto setup = std::make_shared<const SelfCheckSetup>(given);
  std::vector<std::future<CheckLines>> running;
  for (const Check& check : kChecks) {
    std::packaged_task<CheckLines()> task([&check, setup] { return Guarded(check, *setup); });
    running.push_back(task.get_future());
    std::thread(std::move(task)).detach();
  }
  const auto deadline = std::chrono::steady_clock::now() + setup->runLimit;
  CheckLines all;
  bool overran = false;
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (running[i].wait_until(deadline) != std::future_status::ready) {
      overran = true;
      all.push_back({Verdict::Fail, kChecks[i].subject,
                     fmt::format("no result within the run's {} ms", setup->runLimit.count())});
    } else {
      for (CheckLine& line : running[i].get()) all.push_back(std::move(line));
    }
  }
  std::string report;
  for (const CheckLine& line : all) report += FormatCheckLine(line);
  report += FormatSummary(all);
  platform::WriteStdout(report);
  const int status = ExitStatusOf(all);
  if (overran) std::_Exit(status);
  return status;
}

