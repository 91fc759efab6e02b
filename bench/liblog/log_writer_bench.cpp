// Log lines per second (wall clock): our writer through LogMessage against
// spdlog's synchronous file sink. Both flush every line and get the same 100-byte
// message with a comparable "hh:mm:ss [level] message" layout. The ratio
// ours / spdlog is printed after the run.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/logger.h"
#include "liblog/clogger.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMessage[] =
    "order 20240315-000123 charged 12.50 to card 0042 at host 192.168.10.21, "
    "balance now 87.50, state ok.";
static_assert(sizeof kMessage - 1 == 100, "the compared message is 100 bytes");

// A fresh folder for the run, removed with everything written to it.
using ScratchFolder = testing_support::TempDir;

void BM_OurWriter(benchmark::State& state) {
  ScratchFolder folder;
  auto writer = std::make_unique<liblog::CLogger>(folder.path() / "log", platform::Env::Default());
  writer->SetLogName("kqchadapter64");
  writer->SetEcho(nullptr);
  Logger logger(std::move(writer));
  g_logger = &logger;
  for (auto _ : state) LogMessage(Info, "{}", kMessage);
  g_logger = nullptr;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OurWriter)->UseRealTime();

void BM_SpdlogFileSink(benchmark::State& state) {
  ScratchFolder folder;
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
      (folder.path() / "spdlog.log").string(), true);
  spdlog::logger logger("bench", sink);
  logger.set_pattern("%H:%M:%S [%l] %v");
  logger.flush_on(spdlog::level::trace);
  for (auto _ : state) logger.info("{}", kMessage);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogFileSink)->UseRealTime();

// Shows the usual table (without colour) and keeps each benchmark's lines per second.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("items_per_second");
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && rate != run.counters.end()) {
        mRates[run.run_name.function_name] = rate->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double rate(const std::string& name) const {
    const auto found = mRates.find(name);
    return found == mRates.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> mRates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double ours = reporter.rate("BM_OurWriter");
  const double theirs = reporter.rate("BM_SpdlogFileSink");
  if (ours > 0 && theirs > 0) {
    std::printf("lines/s: ours %.0f, spdlog %.0f, ratio ours/spdlog %.2f\n", ours, theirs,
                ours / theirs);
  }
  return 0;
}
