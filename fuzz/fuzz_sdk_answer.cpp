// Answer texts of the billing SDK: the host-info answer through the Extend
// connector's callback into a collecting sink, and the answers to the tasks'
// requests (card query, then the order) through a billing SDK that answers
// on the calling thread. Input: a byte for the code, a byte for
// the command, then the answer texts separated by zero bytes; the first is
// also the host-info answer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fuzz/fuzz_task_site.h"
#include "service/adapters/extend_connector.h"
#include "sim/relay/relay_messages.h"

namespace {

using kqfuzz::kEvents;
using kqfuzz::kKeyPrefix;

// Codes the tasks tell apart; other first bytes are taken as the code.
constexpr std::uint32_t kCodes[] = {0, 5, 268435487, 1342177281};

class CollectingSink final : public HostInfoSink {
 public:
  void sendHostInfo(const std::vector<HostRecord>& records) override { mRecords = records; }
  void sendHostInfoRaw(const std::vector<HostRecord>& records) override { mRecords = records; }

 private:
  std::vector<HostRecord> mRecords;
};

std::deque<std::string> gAnswers;
std::uint32_t gCode = 0;

class ScriptedSdk final : public BillingSdk {
 public:
  bool connected() const override { return true; }
  void request(const std::string&, BillingCallback callback, void* user, std::int32_t) override {
    if (gAnswers.empty()) return;
    const std::string answer = gAnswers.front();
    gAnswers.pop_front();
    callback(gCode, answer.c_str(), user);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScriptedSdk sdk;
  CommandIntake& intake = kqfuzz::TaskSite::ForThisRun(sdk).intake();
  static std::uint64_t runs = 0;
  if (size < 2) return 0;
  gCode = data[0] < 4 ? kCodes[data[0]] : data[0];
  const std::vector<std::string> parts = kqfuzz::SplitAtZero(kqfuzz::Text(data + 2, size - 2));

  CollectingSink sink;
  ExtendConnector::onHostInfo(gCode, parts[0].c_str(), &sink);
  ExtendConnector::onHostInfo(gCode, nullptr, &sink);

  gAnswers.assign(parts.begin(), parts.end());
  kqsim::RelayCommand command{kEvents[data[1] % 3], "F" + std::to_string(++runs), "10.0.0.9",
                              "PC-01", 3, std::nullopt};
  intake.onCommandMessage(kqsim::BuildCommandMessage(kKeyPrefix, command));
  gAnswers.clear();
  return 0;
}
