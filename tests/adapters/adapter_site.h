// What the adapter tests give every adapter: a charge.conf of the test's
// own, a runtime folder for the connection marker, and an outbox of the
// test's for the link messages the adapter posts.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "service/adapters/charge_adapter.h"
#include "tests/link/link_fakes.h"
#include "tests/support/marker_probe.h"

namespace testing_support {

// Writes confDir/charge.conf.
inline void WriteChargeConf(const std::filesystem::path& confDir, const std::string& text) {
  std::ofstream(confDir / "charge.conf") << text;
}

// An outbox that appends every text to posted, on the posting thread.
inline FunctionOutbox ListOutbox(std::vector<std::string>* posted) {
  return FunctionOutbox([posted](std::string text) { posted->push_back(std::move(text)); });
}

// The context of an adapter on confDir/charge.conf with its marker in
// runtimeDir, posting to outbox (which outlives the adapter); a test adds
// what else its adapter needs.
inline AdapterContext SiteContext(const std::filesystem::path& confDir,
                                  const std::filesystem::path& runtimeDir, LinkOutbox* outbox) {
  AdapterContext context;
  context.chargeConf = confDir / "charge.conf";
  context.runtimeDir = runtimeDir;
  context.outbox = outbox;
  return context;
}

// Whether an adapter holds the connection marker in runtimeDir.
inline bool ChargeMarkerHeld(const std::filesystem::path& runtimeDir) {
  return MarkerHeld(runtimeDir / "ChargeConn");
}

}  // namespace testing_support
