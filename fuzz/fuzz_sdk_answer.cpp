// Answer texts of the billing SDK: the host-info answer through the Extend
// connector's callback into a collecting sink, and the answers to the tasks'
// requests (card query, then the order) through a stand-in for ExtOperation
// that answers on the calling thread. Input: a byte for the code, a byte for
// the command, then the answer texts separated by zero bytes; the first is
// also the host-info answer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "service/adapters/extend_connector.h"
#include "service/cloud/cloud_client.h"
#include "service/journal/database_manager.h"
#include "service/tasks/command_intake.h"
#include "service/tasks/task_registry.h"
#include "sim/relay/relay_messages.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kKeyPrefix[] = "KQ-fuzz-001";
constexpr const char* kEvents[] = {"cspkk", "cwfzc", "cwfpj"};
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

int ScriptedSdk(const char*, ExtOperationCallback callback, void* user, std::int32_t) {
  if (gAnswers.empty()) return -1;
  const std::string answer = gAnswers.front();
  gAnswers.pop_front();
  callback(gCode, answer.c_str(), user);
  return 0;
}

struct Surroundings {
  kqfuzz::ScratchDir dir;
  DatabaseManager journal{dir.path()};
  CloudClient cloud{CloudClientOptions{"", ""}};
  TaskRegistry registry;
  std::atomic<bool> connected{true};
  TaskContext context;
  std::unique_ptr<CommandIntake> intake;

  Surroundings() {
    journal.start();
    context.journal = &journal;
    context.registry = &registry;
    context.cloud = &cloud;
    context.postLinkMessage = [](std::string) {};
    context.localIp = [] { return std::string("10.0.0.5"); };
    context.nid = [] { return std::string("1001"); };
    context.token = [] { return std::string("fuzz-token"); };
    context.operation = &ScriptedSdk;
    context.sdkConnected = &connected;
    intake = std::make_unique<CommandIntake>(context, kKeyPrefix);
  }
  ~Surroundings() { journal.close(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh journal now and then, so that the orders of a long run do not
  // fill the scratch folder.
  static Surroundings* surroundings = nullptr;
  static std::uint64_t uses = 0;
  if (uses++ % 4096 == 0) {
    delete surroundings;
    surroundings = new Surroundings;
  }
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
  surroundings->intake->onCommandMessage(kqsim::BuildCommandMessage(kKeyPrefix, command));
  gAnswers.clear();
  return 0;
}
