// Cloud requests against the local cloud simulator: the cost of one request
// with its own TLS connection (the rule that no connection survives a
// request), and the throughput of confirmations run by the cloud worker.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "service/cloud/cloud_client.h"
#include "service/cloud/cloud_worker.h"
#include "service/cloud/order_confirm.h"
#include "sim/cloud/cloud_simulator.h"
#include "sim/cloud/test_ca.h"
#include "tests/support/temp_dir.h"

namespace {

// One simulator for the whole run.
struct Site {
  testing_support::TempDir dir;
  kqsim::TestPki pki;
  std::unique_ptr<kqsim::CloudSimulator> sim;
  CloudClientOptions options;

  Site() {
    kqsim::WriteTestPki(dir.path(), {"127.0.0.1"}, &pki);
    kqsim::CloudOptions cloud;
    cloud.certFile = pki.certFile.string();
    cloud.keyFile = pki.keyFile.string();
    sim = std::make_unique<kqsim::CloudSimulator>(cloud);
    sim->start();
    options.baseUrl = "https://127.0.0.1:" + std::to_string(sim->port());
    options.caFile = pki.caFile.string();
  }
};

Site& TheSite() {
  static Site site;
  return site;
}

void BM_ConfirmationRequest(benchmark::State& state) {
  CloudClient client(TheSite().options);
  for (auto _ : state) {
    const CloudConfirmation result = ConfirmOrderCharged(client, "SN1", "C1", "1001", "sim-token");
    if (!result.confirmed) state.SkipWithError("not confirmed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfirmationRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

// Jobs per batch through a worker of state.range(0) threads.
void BM_WorkerConfirmations(benchmark::State& state) {
  constexpr int kBatch = 32;
  CloudClient client(TheSite().options);
  std::atomic<int> confirmed{0};
  for (auto _ : state) {
    std::mutex lock;
    std::condition_variable ended;
    int done = 0;
    CloudWorker worker(static_cast<std::size_t>(state.range(0)));
    for (int i = 0; i < kBatch; ++i) {
      worker.post([&] {
        confirmed += ConfirmOrderCharged(client, "SN", "C", "1001", "sim-token").confirmed;
        std::lock_guard<std::mutex> hold(lock);
        ++done;
        ended.notify_all();
      });
    }
    // The worker's stop drops what is still queued: the batch ends first.
    std::unique_lock<std::mutex> hold(lock);
    ended.wait(hold, [&] { return done == kBatch; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (confirmed.load() != state.iterations() * kBatch) state.SkipWithError("not all confirmed");
}
BENCHMARK(BM_WorkerConfirmations)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConfirmBody(benchmark::State& state) {
  const std::string card = "VIP\"00\\42";
  for (auto _ : state) benchmark::DoNotOptimize(SpendConfirmBody("SN20240101000001", 1500, card));
}
BENCHMARK(BM_ConfirmBody);

}  // namespace

BENCHMARK_MAIN();
