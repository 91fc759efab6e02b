// Forwarded commands through the intake, with a journal in a scratch folder,
// the task registry and an SDK stand-in that refuses every request. The
// first byte picks the form: odd takes the input as the whole link message;
// even seals the rest as the protected payload of a well-formed message,
// so that the decrypted payload's reading is reached too.
#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <cstdint>
#include <string>

#include "service/cloud/cloud_client.h"
#include "service/journal/database_manager.h"
#include "service/tasks/command_crypto.h"
#include "service/tasks/command_intake.h"
#include "service/tasks/task_registry.h"
#include "sim/relay/relay_messages.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kKeyPrefix[] = "KQ-fuzz-001";
constexpr char kIp[] = "10.0.0.9";
constexpr const char* kEvents[] = {"cspkk", "cwfzc", "cwfpj"};

int RefusingSdk(const char*, ExtOperationCallback, void*, std::int32_t) { return -1; }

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
    context.operation = &RefusingSdk;
    context.sdkConnected = &connected;
    intake = std::make_unique<CommandIntake>(context, kKeyPrefix);
  }
  ~Surroundings() { journal.close(); }
};

// A serial number of its own per run, so that the journal's duplicate check
// does not stop every run after the first; "S1" in the plaintext stands for it.
std::string Sealed(const std::string& event, std::string plaintext) {
  static std::uint64_t runs = 0;
  const std::string sn = "F" + std::to_string(++runs);
  for (auto at = plaintext.find("S1"); at != std::string::npos; at = plaintext.find("S1", at)) {
    plaintext.replace(at, 2, sn);
    at += sn.size();
  }
  const std::string payload = kqsim::EncryptCommandPayload(kKeyPrefix, kIp, plaintext);
  return R"({"type":"forward","event":")" + event + R"(","data":{"ip":")" + kIp + R"(","sn":")" +
         sn + R"(","data":")" + payload + R"("}})";
}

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
  if (size == 0) return 0;
  const std::string rest = kqfuzz::Text(data + 1, size - 1);
  if (data[0] & 1) {
    surroundings->intake->onCommandMessage(rest);
    try {
      decryptCommand(kKeyPrefix, kIp, rest);
    } catch (const std::invalid_argument&) {  // documented for "=="
    }
  } else {
    surroundings->intake->onCommandMessage(Sealed(kEvents[(data[0] >> 1) % 3], rest));
  }
  return 0;
}
