// Link throughput in messages per second, in one run:
//  - inbound: the relay simulator queues token messages, each with a new nid
//    of the same width, while the service's link thread is held at its first
//    log line; timed from letting it go until the manager has routed the
//    last one (its nid is the manager's nid). The simulator hands over one
//    message per round trip to its I/O thread, at about the service's pace
//    or slower, so a live stream would time the simulator; hence the
//    backlog. The simulator's own pace is printed as "relay send";
//  - outbound: texts of the same size posted with postLinkMessage; timed
//    until the simulator has received the last one;
//  - baseline: a bare websocketpp pair on loopback, the same size, no
//    logging: a backlog drained by a held client, and sends to the server.
// The service logs every message it receives and sends into a scratch
// folder; that is part of the cost. Rounds alternate between the service and
// the bare pair so that background load falls on both alike; the medians
// give the ratios printed at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/link/bare_link.h"
#include "bench/link/gate.h"
#include "common/logger.h"
#include "liblog/clogger.h"
#include "platform/env.h"
#include "platform/net.h"
#include "service/journal/database_manager.h"
#include "service/link/outgoing_queue.h"
#include "service/manager/main_manager.h"
#include "sim/relay/relay_messages.h"
#include "sim/relay/relay_simulator.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMessages = 20000;
constexpr std::size_t kWarmUpMessages = 2000;
constexpr int kRounds = 9;
constexpr int kBarePasses = 5;
// Posts stay this far ahead of the relay, well inside the queue's bound, so
// that no text is dropped for a full queue.
constexpr std::size_t kOutboundWindow = OutgoingQueue::kDefaultLimit / 2;
constexpr auto kPollInterval = 200us;
constexpr auto kArrivalLimit = 1min;
// Every nid has seven digits, so every message has the same size.
constexpr std::uint32_t kFirstSequence = 1000000;
constexpr char kFirstNid[] = "1001";  // the simulator's greeting

// A fresh folder for the run, removed with everything written to it.
using ScratchFolder = testing_support::TempDir;

// The clock of the log writer, read once per line: closing its gate holds
// every thread that logs, among them the link thread with each message.
class GatedClock final : public platform::EnvWrapper {
 public:
  GatedClock() : EnvWrapper(platform::Env::Default()) {}

  std::chrono::system_clock::time_point wallNow() override {
    mGate.pass();
    return EnvWrapper::wallNow();
  }
  Gate& gate() { return mGate; }

 private:
  Gate mGate;
};

// The service's log, written as the service writes it but without echo.
class BenchLog {
 public:
  explicit BenchLog(const fs::path& folder) {
    auto writer = std::make_unique<liblog::CLogger>(folder, &mClock);
    writer->SetLogName("kqchadapter64");
    writer->SetEcho(nullptr);
    mLogger = std::make_unique<Logger>(std::move(writer));
    g_logger = mLogger.get();
  }
  ~BenchLog() { g_logger = nullptr; }
  BenchLog(const BenchLog&) = delete;
  BenchLog& operator=(const BenchLog&) = delete;

  Gate& gate() { return mClock.gate(); }

  // Occurrences of needle; read once after the timings.
  std::size_t count(const std::u16string& needle) const {
    const std::u16string text = readAll();
    std::size_t found = 0;
    for (std::size_t at = text.find(needle); at != std::u16string::npos;
         at = text.find(needle, at + needle.size())) {
      ++found;
    }
    return found;
  }

 private:
  // The file is UTF-16LE.
  std::u16string readAll() const {
    std::ifstream file(mLogger->writer()->CurrentPath(), std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
    file.seekg(0);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return text;
  }

  GatedClock mClock;
  std::unique_ptr<Logger> mLogger;
};

template <typename Condition>
bool PollUntil(Condition done, Clock::duration limit = kArrivalLimit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

std::string TokenText(std::uint32_t sequence) {
  return kqsim::BuildTokenMessage(std::to_string(sequence), "t", false);
}

std::size_t MessageSize() { return TokenText(kFirstSequence).size(); }

// An outgoing reply of the same size as the token messages.
std::string OutgoingText(std::uint32_t sequence) {
  const std::string head = "{\"data\":{\"n\":\"" + std::to_string(sequence) + "\",\"p\":\"";
  const std::string tail = "\"},\"type\":\"forward\"}";
  const std::size_t size = MessageSize();
  if (head.size() + tail.size() > size) throw std::logic_error("outgoing text too long");
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

double PerSecond(std::size_t count, Clock::duration elapsed) {
  return static_cast<double>(count) / std::chrono::duration<double>(elapsed).count();
}

struct InboundTiming {
  Clock::duration queued;  // the simulator's send loop, the service held
  Clock::duration routed;  // from letting the service go to the last nid
};

// A manager on a scratch journal, linked to a relay simulator on loopback.
class ServiceLink {
 public:
  ServiceLink(const fs::path& home, BenchLog& log) : mLog(log), mJournal(home) {
    std::string why;
    if (!mRelay.start(&why)) throw std::runtime_error("relay simulator: " + why);
    mManager = std::make_unique<MainManager>(config(), mJournal, *platform::Env::Default());
    if (!mManager->start()) throw std::runtime_error("manager did not start");
    if (!PollUntil([&] { return mManager->identity().nid() == kFirstNid; }, 10s)) {
      throw std::runtime_error("link did not open");
    }
  }
  ~ServiceLink() {
    if (mManager) mManager->stop();
  }
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  InboundTiming inbound(std::size_t count) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) texts.push_back(TokenText(mNextSequence++));
    mTokensSent += count;
    const std::string lastNid = std::to_string(mNextSequence - 1);
    GateHold held(mLog.gate());
    const auto queueStart = Clock::now();
    for (const auto& text : texts) {
      if (!mRelay.sendText(text)) throw std::runtime_error("relay send failed");
    }
    const auto start = Clock::now();
    held.release();
    if (!PollUntil([&] { return mManager->identity().nid() == lastNid; })) {
      throw std::runtime_error("manager did not route every message");
    }
    return {start - queueStart, Clock::now() - start};
  }

  Clock::duration outbound(std::size_t count) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) texts.push_back(OutgoingText(mNextSequence++));
    mRepliesPosted += count;
    const std::string last = texts.back();
    const std::size_t base = mReceived.load();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      PollUntil([&] { return i - (mReceived.load() - base) < kOutboundWindow; });
      mManager->outbox().postLinkMessage(std::move(texts[i]));
    }
    if (!PollUntil([&] { return mReceived.load() - base >= count; })) {
      throw std::runtime_error("relay did not receive every message");
    }
    const auto elapsed = Clock::now() - start;
    checkLastReceived(last, base + count);
    return elapsed;
  }

  std::size_t tokensSent() const { return mTokensSent; }
  std::size_t repliesPosted() const { return mRepliesPosted; }

 private:
  ManagerConfig config() const {
    ManagerConfig config;
    config.relayIp = *platform::ParseIpv4("127.0.0.1");
    config.relayPort = mRelay.port();
    config.httpAddress = "127.0.0.1";
    config.httpPort = 0;
    // No periodic pass during the run: host reports and configuration
    // fetches stay out of the figures.
    config.periodicPeriod = 24h;
    config.localIp = [] { return std::string("127.0.0.1"); };
    config.fetchChargeConfig = [](MainManager&) {};
    return config;
  }

  kqsim::RelayOptions relayOptions() {
    kqsim::RelayOptions options;
    options.nid = kFirstNid;
    options.observer.onMessage = [this](const std::string&) { mReceived.fetch_add(1); };
    return options;
  }

  // The relay got exactly the posted texts, the last one last.
  void checkLastReceived(const std::string& last, std::size_t total) const {
    const auto match = [&](const std::string& text) { return text == last; };
    if (mReceived.load() != total || !mRelay.waitForMessage(match, 0ms, total - 1)) {
      throw std::runtime_error("relay received other messages than those posted");
    }
  }

  BenchLog& mLog;
  std::atomic<std::size_t> mReceived{0};
  std::uint32_t mNextSequence = kFirstSequence;
  std::size_t mTokensSent = 0;
  std::size_t mRepliesPosted = 0;
  kqsim::RelaySimulator mRelay{relayOptions()};
  DatabaseManager mJournal;
  std::unique_ptr<MainManager> mManager;
};

struct RoundRates {
  double bareIn = 0;
  double serviceIn = 0;
  double relaySend = 0;
  double bareOut = 0;
  double serviceOut = 0;
};

// The bare pair is through a batch within milliseconds, where a scheduler
// hiccup weighs heavily; several batches of the same size give it a measured
// time closer to the service's.
template <typename Batch>
double BareRate(std::size_t count, Batch batch) {
  Clock::duration total{};
  for (int pass = 0; pass < kBarePasses; ++pass) total += batch();
  return PerSecond(count * kBarePasses, total);
}

RoundRates RunRound(ServiceLink& service, BareLinkPair& bare, std::size_t count) {
  const std::string sample = TokenText(kFirstSequence);
  RoundRates rates;
  rates.bareIn = BareRate(count, [&] { return bare.drainToClient(sample, count); });
  const InboundTiming in = service.inbound(count);
  rates.serviceIn = PerSecond(count, in.routed);
  rates.relaySend = PerSecond(count, in.queued);
  rates.bareOut = BareRate(count, [&] { return bare.sendToServer(sample, count); });
  rates.serviceOut = PerSecond(count, service.outbound(count));
  return rates;
}

double Median(std::vector<RoundRates> rounds, double RoundRates::*field) {
  std::sort(rounds.begin(), rounds.end(),
            [field](const RoundRates& a, const RoundRates& b) { return a.*field < b.*field; });
  return rounds[rounds.size() / 2].*field;
}

RoundRates Medians(const std::vector<RoundRates>& rounds) {
  RoundRates median;
  for (auto field : {&RoundRates::bareIn, &RoundRates::serviceIn, &RoundRates::relaySend,
                     &RoundRates::bareOut, &RoundRates::serviceOut}) {
    median.*field = Median(rounds, field);
  }
  return median;
}

void PrintRow(const char* label, const RoundRates& r) {
  std::printf("%-8s %12.0f %12.0f %12.0f %12.0f %12.0f\n", label, r.bareIn, r.serviceIn,
              r.relaySend, r.bareOut, r.serviceOut);
}

// Every message went the service's whole way, once, and none was dropped.
void CheckLog(const BenchLog& log, std::size_t tokens, std::size_t replies) {
  const std::size_t routed = log.count(u"update netbar info success. nid:");
  const std::size_t sent = log.count(u"=>okay.");
  const std::size_t failed = log.count(u"=>failed.") + log.count(u"outgoing queue is full");
  std::printf("log check: %zu token messages routed (%zu sent + greeting), %zu of %zu texts sent, "
              "%zu failed or dropped\n",
              routed, tokens, sent, replies, failed);
  if (routed != tokens + 1 || sent != replies || failed != 0) {
    throw std::runtime_error("the log does not show every message handled once");
  }
}

int Run() {
  ScratchFolder scratch;
  BenchLog log(scratch.path() / "log");
  std::vector<RoundRates> rounds;
  std::size_t tokens = 0;
  std::size_t replies = 0;
  {
    ServiceLink service(scratch.path() / "home", log);
    BareLinkPair bare;
    RunRound(service, bare, kWarmUpMessages);
    std::printf("link throughput in messages per second: %zu messages of %zu bytes per figure\n",
                kMessages, MessageSize());
    std::printf("%-8s %12s %12s %12s %12s %12s\n", "round", "bare in", "service in",
                "relay send", "bare out", "service out");
    for (int round = 1; round <= kRounds; ++round) {
      rounds.push_back(RunRound(service, bare, kMessages));
      PrintRow(std::to_string(round).c_str(), rounds.back());
    }
    tokens = service.tokensSent();
    replies = service.repliesPosted();
  }
  const RoundRates median = Medians(rounds);
  PrintRow("median", median);
  CheckLog(log, tokens, replies);
  std::printf("inbound ratio service/bare: %.3f\n", median.serviceIn / median.bareIn);
  std::printf("outbound ratio service/bare: %.3f\n", median.serviceOut / median.bareOut);
  return 0;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "link_bench: %s\n", error.what());
    return 1;
  }
}
