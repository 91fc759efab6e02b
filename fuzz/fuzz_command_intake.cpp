// Forwarded commands through the intake, with a journal in a scratch folder,
// the task registry and an SDK stand-in that refuses every request. The
// first byte picks the form: odd takes the input as the whole link message;
// even seals the rest as the protected payload of a well-formed message,
// so that the decrypted payload's reading is reached too.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_task_site.h"
#include "service/tasks/command_crypto.h"
#include "sim/relay/relay_messages.h"

namespace {

using kqfuzz::kEvents;
using kqfuzz::kKeyPrefix;

constexpr char kIp[] = "10.0.0.9";

// Takes every request and never answers, as a library that refuses the call.
class RefusingSdk final : public BillingSdk {
 public:
  bool connected() const override { return true; }
  void request(const std::string&, BillingCallback, void*, std::int32_t) override {}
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
  static RefusingSdk sdk;
  CommandIntake& intake = kqfuzz::TaskSite::ForThisRun(sdk).intake();
  if (size == 0) return 0;
  const std::string rest = kqfuzz::Text(data + 1, size - 1);
  if (data[0] & 1) {
    intake.onCommandMessage(rest);
    try {
      decryptCommand(kKeyPrefix, kIp, rest);
    } catch (const std::invalid_argument&) {  // documented for "=="
    }
  } else {
    intake.onCommandMessage(Sealed(kEvents[(data[0] >> 1) % 3], rest));
  }
  return 0;
}
