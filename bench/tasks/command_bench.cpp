// Commands through the real service program with the relay, billing and
// cloud simulators (the SDK answering at once, the cloud on loopback HTTPS),
// beside the per-command floor measured in a plain loop in this process:
// AES decryption, a journal insert, and one request on a fresh TLS
// connection to the same cloud simulator.
//
// command_bench [COMMANDS]   (default 2000; 300000 by hand, about 12 minutes)
//
// Prints commands per second (at most 64 in flight) and the time from sending a command to its
// reply arriving at the relay (p50, p99: an upper bound of the service-side
// time, which also holds both WebSocket hops), the same figures for the
// floor, the service's resident memory along the run (at 10k, 30k, 100k and
// 300k commands, those the run reaches) with its growth per 100k commands,
// and the targets: the rate and p99 against the floor, and a memory that
// stays flat once warm (at most 1 MiB more from 10k to 30k and from 100k
// to 300k).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/cloud/cloud_client.h"
#include "service/cloud/order_confirm.h"
#include "service/journal/database_manager.h"
#include "service/tasks/command_crypto.h"
#include "tests/e2e/command_site.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr char kSeed[] = R"({
  "computers": [{"pcName": "PC-01", "ip": "10.9.0.1", "cardNum": "880001"}],
  "members": [{"cardNum": "880001", "balance": 0, "award": 0}]
})";

kqsim::RelayCommand Command(const std::string& sn) {
  return {"cwfzc", sn, "10.9.0.1", "PC-01", 1, std::nullopt};
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

long ResidentKiB(int pid) {
  const auto figures = testing_support::ReadProcessFigures(pid);
  return figures ? figures->residentKiB : -1;
}

// Counts the replies by serial number as the relay receives them.
class Replies {
 public:
  void onMessage(const std::string& text) {
    const auto at = text.find("\"sn\":\"");
    if (text.find("cwfzc_res") == std::string::npos || at == std::string::npos) return;
    const std::string sn = text.substr(at + 6, text.find('"', at + 6) - at - 6);
    std::lock_guard<std::mutex> hold(mLock);
    mArrived[sn] = Clock::now();
    mChanged.notify_all();
  }
  bool waitFor(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> hold(mLock);
    return mChanged.wait_for(hold, timeout, [&] { return mArrived.size() >= count; });
  }
  Clock::time_point arrival(const std::string& sn) {
    std::lock_guard<std::mutex> hold(mLock);
    return mArrived.at(sn);
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  std::map<std::string, Clock::time_point> mArrived;
};

struct Figures {
  double perSecond = 0;
  double p50 = 0;
  double p99 = 0;
};

// At most kWindow commands in flight for the rate, the service's memory
// sampled along the way; then one at a time for the latency.
constexpr int kWindow = 64;
// Where the memory is taken: warm at the first, then the two spans the
// targets compare.
constexpr int kMemoryPoints[] = {10000, 30000, 100000, 300000};
constexpr long kFlatKiB = 1024;

// The service's memory once the replies of the first `count` commands came.
using MemoryAt = std::map<int, long>;

Figures ThroughService(testing_support::CommandSite& site, Replies& replies, int commands,
                       MemoryAt* memory) {
  Figures figures;
  const int pid = site.service().pid();
  std::printf("service memory at start: %ld KiB\n", ResidentKiB(pid));
  const auto started = Clock::now();
  for (int i = 0; i < commands; ++i) {
    if (i >= kWindow) replies.waitFor(static_cast<std::size_t>(i - kWindow), std::chrono::seconds(60));
    if (std::find(std::begin(kMemoryPoints), std::end(kMemoryPoints), i) != std::end(kMemoryPoints)) {
      // Between bursts, as a warm service sits between commands.
      replies.waitFor(static_cast<std::size_t>(i), std::chrono::seconds(60));
      (*memory)[i] = ResidentKiB(pid);
      std::printf("service memory after %d commands: %ld KiB\n", i, (*memory)[i]);
      std::fflush(stdout);
    }
    site.relay().sendCommand(Command("B-" + std::to_string(i)));
  }
  if (!replies.waitFor(static_cast<std::size_t>(commands), std::chrono::seconds(600))) {
    std::printf("not every reply came\n");
  }
  figures.perSecond = commands / std::chrono::duration<double>(Clock::now() - started).count();
  (*memory)[commands] = ResidentKiB(pid);
  std::printf("service memory after %d replies: %ld KiB\n", commands, (*memory)[commands]);

  const int samples = std::min(commands, 500);
  std::vector<double> latencies;
  for (int i = 0; i < samples; ++i) {
    const std::string sn = "L-" + std::to_string(i);
    const auto sent = Clock::now();
    site.relay().sendCommand(Command(sn));
    replies.waitFor(static_cast<std::size_t>(commands + i + 1), std::chrono::seconds(30));
    latencies.push_back(Micros(replies.arrival(sn) - sent).count());
  }
  figures.p50 = Percentile(latencies, 0.50);
  figures.p99 = Percentile(latencies, 0.99);
  return figures;
}

// Decryption, journal insert, fresh TLS connection and request, in a loop.
Figures Floor(testing_support::CommandSite& site, int commands) {
  testing_support::TempDir home;
  DatabaseManager journal(home.path());
  journal.start();
  CloudClientOptions options;
  options.baseUrl = "https://127.0.0.1:" + std::to_string(site.cloud().port());
  options.caFile = site.caFile().string();
  CloudClient cloud(options);
  const kqsim::RelayCommand command = Command("F");
  const std::string sealed = kqsim::EncryptCommandPayload(
      testing_support::kSiteKeyPrefix, command.ip, kqsim::BuildCommandPayload(command));
  std::vector<double> latencies;
  const auto started = Clock::now();
  for (int i = 0; i < commands; ++i) {
    const auto begun = Clock::now();
    const auto payload = decryptCommand(testing_support::kSiteKeyPrefix, command.ip, sealed);
    journal.addOrder({payload->som, 0, "cwfzc", "F-" + std::to_string(i), payload->host, command.ip});
    ConfirmOrderCharged(cloud, "F-" + std::to_string(i), "880001", "1001", "sim-token");
    latencies.push_back(Micros(Clock::now() - begun).count());
  }
  Figures figures;
  figures.perSecond = commands / std::chrono::duration<double>(Clock::now() - started).count();
  figures.p50 = Percentile(latencies, 0.50);
  figures.p99 = Percentile(latencies, 0.99);
  journal.close();
  return figures;
}

// Growth between two sampled points, per 100k commands, and the target
// for the span when the run reached both ends.
void PrintGrowth(const MemoryAt& memory, int from, int to) {
  const auto start = memory.find(from);
  const auto end = memory.find(to);
  if (start == memory.end() || end == memory.end()) return;
  const long grown = end->second - start->second;
  std::printf("memory %dk -> %dk: %+ld KiB (%+.0f KiB per 100k commands), target <= %ld KiB: %s\n",
              from / 1000, to / 1000, grown, grown * 100000.0 / (to - from), kFlatKiB,
              grown <= kFlatKiB ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  Replies replies;
  testing_support::CommandSite site;
  site.onRelayMessage = [&](const std::string& text) { replies.onMessage(text); };
  std::string why;
  if (!site.start(kSeed, &why)) {
    std::fprintf(stderr, "command_bench: %s\n", why.c_str());
    return 1;
  }
  MemoryAt memory;
  const Figures service = ThroughService(site, replies, commands, &memory);
  const Figures floor = Floor(site, std::min(commands, 2000));
  std::printf("service: %.0f commands/s, send-to-reply p50 %.0f us, p99 %.0f us\n",
              service.perSecond, service.p50, service.p99);
  std::printf("floor:   %.0f commands/s, p50 %.0f us, p99 %.0f us\n", floor.perSecond, floor.p50,
              floor.p99);
  const bool rateOk = service.perSecond >= 0.7 * floor.perSecond;
  const bool p99Ok = service.p99 <= 2 * floor.p99;
  std::printf("target rate >= 0.7 x floor: %s (%.2f x)\n", rateOk ? "met" : "MISSED",
              service.perSecond / floor.perSecond);
  std::printf("target p99 <= 2 x floor p99: %s (%.2f x)\n", p99Ok ? "met" : "MISSED",
              service.p99 / floor.p99);
  PrintGrowth(memory, 10000, 30000);
  PrintGrowth(memory, 100000, 300000);
  site.stopService();
  return 0;
}
