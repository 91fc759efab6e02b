#include "service/adapters/extend_billing_sdk.h"

#include <type_traits>

#include "sdk/extend_sdk.h"
#include "service/adapters/extend_sdk_library.h"

std::atomic<bool> g_sdkConnected{false};

static_assert(std::is_same_v<BillingCallback, ExtOperationCallback>,
              "a request's callback goes to the library as it is");

ExtendBillingSdk::ExtendBillingSdk() : mLibrary(ProcessExtendSdkLibrary()) {}

bool ExtendBillingSdk::connected() const { return g_sdkConnected.load(); }

void ExtendBillingSdk::request(const std::string& json, BillingCallback callback, void* user,
                               std::int32_t timeoutMs) {
  const ExtendSdkEntry* sdk = mLibrary.bound();
  if (sdk == nullptr) {
    callback(kExtendNotConnected, nullptr, user);
    return;
  }
  sdk->operation(json.c_str(), callback, user, timeoutMs);
}

void ExtendBillingSdk::setConnected(bool connected) { g_sdkConnected = connected; }
