// Log lines per second (wall clock): our writer through LogMessage against
// spdlog's synchronous file sink. Both flush every line and get the same 100-byte
// message with a comparable "hh:mm:ss [level] message" layout. Each on its
// own, and then side by side in alternating batches (BM_SideBySide), so that
// both meet the same load of a shared machine; the ratio ours / spdlog of
// that run is printed after the others.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/logger.h"
#include "liblog/clogger.h"
#include "platform/env.h"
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

// Batches of lines rotate among the writers; each side's batches are timed
// on their own. Besides LogMessage as the facade runs it today, "utf8" is
// the same formatting handed to CLogger::WriteUtf8, which spares the facade's
// conversion into a UTF-16 string of its own.
void BM_SideBySide(benchmark::State& state) {
  constexpr int kBatch = 500;
  ScratchFolder folder;
  auto writer = std::make_unique<liblog::CLogger>(folder.path() / "log", platform::Env::Default());
  writer->SetLogName("kqchadapter64");
  writer->SetEcho(nullptr);
  Logger ours(std::move(writer));
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
      (folder.path() / "spdlog.log").string(), true);
  spdlog::logger theirs("bench", sink);
  theirs.set_pattern("%H:%M:%S [%l] %v");
  theirs.flush_on(spdlog::level::trace);
  using Clock = std::chrono::steady_clock;
  const std::function<void()> sides[] = {
      [&] {
        g_logger = &ours;
        for (int i = 0; i < kBatch; ++i) LogMessage(Info, "{}", kMessage);
        g_logger = nullptr;
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) ours.writer()->WriteUtf8(Info, fmt::format("{}", kMessage));
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) theirs.info("{}", kMessage);
      },
  };
  Clock::duration times[3]{};
  long rounds = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int side = static_cast<int>((rounds + k) % 3);
      const auto start = Clock::now();
      sides[side]();
      times[side] += Clock::now() - start;
    }
    ++rounds;
  }
  const double lines = static_cast<double>(rounds) * kBatch;
  const char* names[] = {"ours_per_s", "utf8_per_s", "spdlog_per_s"};
  for (int side = 0; side < 3; ++side) {
    state.counters[names[side]] = lines / std::chrono::duration<double>(times[side]).count();
  }
}
BENCHMARK(BM_SideBySide)->UseRealTime();

// Shows the usual table (without colour) and keeps each benchmark's lines per second.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      for (const auto& [name, counter] : run.counters) {
        if (name == "items_per_second" || name.find("_per_s") != std::string::npos) {
          mRates[run.run_name.function_name + "/" + name] = counter.value;
        }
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

  const double ours = reporter.rate("BM_OurWriter/items_per_second");
  const double theirs = reporter.rate("BM_SpdlogFileSink/items_per_second");
  if (ours > 0 && theirs > 0) {
    std::printf("lines/s, each alone: ours %.0f, spdlog %.0f, ratio ours/spdlog %.2f\n", ours,
                theirs, ours / theirs);
  }
  const double oursSide = reporter.rate("BM_SideBySide/ours_per_s");
  const double utf8Side = reporter.rate("BM_SideBySide/utf8_per_s");
  const double theirsSide = reporter.rate("BM_SideBySide/spdlog_per_s");
  if (oursSide > 0 && theirsSide > 0) {
    std::printf("lines/s, side by side: ours %.0f, spdlog %.0f, ratio ours/spdlog %.2f; "
                "through WriteUtf8 %.0f, ratio %.2f\n",
                oursSide, theirsSide, oursSide / theirsSide, utf8Side, utf8Side / theirsSide);
  }
  return 0;
}
