#include "service/adapters/extend_billing_sdk.h"

#include <chrono>
#include <memory>
#include <type_traits>

#include "sdk/extend_sdk.h"
#include "service/adapters/extend_sdk_library.h"

std::atomic<bool> g_sdkConnected{false};

static_assert(std::is_same_v<BillingCallback, ExtOperationCallback>,
              "a request's callback goes to the library as it is");

ExtendBillingSdk::ExtendBillingSdk(Metrics::Histogram requestDuration)
    : mLibrary(ProcessExtendSdkLibrary()), mRequestDuration(requestDuration) {}

bool ExtendBillingSdk::connected() const { return g_sdkConnected.load(); }

namespace {

// One timed request between the library and the caller's callback. The
// library calls back exactly once (answer, time-out or failure, also at its
// shutdown), which is when this ends.
struct TimedRequest {
  BillingCallback callback;
  void* user;
  std::chrono::steady_clock::time_point begin;
  Metrics::Histogram duration;
};

void TimedCallback(std::uint32_t code, const char* text, void* user) {
  const std::unique_ptr<TimedRequest> request(static_cast<TimedRequest*>(user));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - request->begin;
  request->duration.observe(took.count());
  request->callback(code, text, request->user);
}

}  // namespace

void ExtendBillingSdk::request(const std::string& json, BillingCallback callback, void* user,
                               std::int32_t timeoutMs) {
  const ExtendSdkEntry* sdk = mLibrary.bound();
  if (sdk == nullptr) {
    callback(kExtendNotConnected, nullptr, user);
    return;
  }
  if (!mRequestDuration) {
    sdk->operation(json.c_str(), callback, user, timeoutMs);
    return;
  }
  auto timed = std::make_unique<TimedRequest>(
      TimedRequest{callback, user, std::chrono::steady_clock::now(), mRequestDuration});
  // The callback may run during the call: the library owns the request from here.
  sdk->operation(json.c_str(), &TimedCallback, timed.release(), timeoutMs);
}

void ExtendBillingSdk::setConnected(bool connected) { g_sdkConnected = connected; }
