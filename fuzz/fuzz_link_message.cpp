// Incoming link messages through the session's routing into the handlers the
// manager wires: the cafe identity, the on/off computer table and (here) a
// command sink. Whatever arrives, the routing must not crash.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "platform/env.h"
#include "service/adapters/online_computers.h"
#include "service/link/cafe_identity.h"
#include "service/link/link_router.h"
#include "service/link/link_session.h"

namespace {

struct Surroundings {
  CafeIdentity identity;
  OnlineComputers online;
  std::size_t commands = 0;
  LinkSession session{LinkConfig{},
                      LinkHandlers{[this](const std::string&) { ++commands; },
                                   [this](const std::string& text) { identity.updateNetbarInfo(text); },
                                   [this](const std::string& text) { online.applyOnOffComputers(text); }},
                      *platform::Env::Default()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fresh per input so that the on/off table does not grow across runs.
  Surroundings surroundings;
  const std::string text = kqfuzz::Text(data, size);
  surroundings.session.onLinkMessage(text);
  // The plain readers too, as a caller without the session would use them.
  // Both throw Json::LogicError, as documented, for members of the wrong kind.
  try {
    ClassifyLinkMessage(text);
  } catch (const Json::LogicError&) {
  }
  try {
    CafeIdentityValues identity;
    ReadCafeIdentity(text, &identity);
  } catch (const Json::LogicError&) {
  }
  surroundings.online.snapshot();
  // An unreadable message is logged by the reader's reason alone: whatever
  // comes before it, a token the reader cannot read never shows in it.
  constexpr char kSecret[] = "9876543210e";
  Json::Value root;
  std::string why;
  if (text.find(kSecret) == std::string::npos && !ParseJson(text + kSecret, &root, &why) &&
      why.find(kSecret) != std::string::npos) {
    std::abort();
  }
  return 0;
}
