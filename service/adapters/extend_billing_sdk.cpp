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

// One request between the library and the caller's callback. The library
// calls back exactly once (answer, time-out or failure, also at its
// shutdown), which is when this ends.
struct Flight {
  BillingCallback callback;
  void* user;
  std::chrono::steady_clock::time_point begin;
  Metrics::Histogram duration;
  RequestFlights* flights;
};

void FlightCallback(std::uint32_t code, const char* text, void* user) {
  const std::unique_ptr<Flight> flight(static_cast<Flight*>(user));
  // Landed only once the caller's callback has run: a close that waits for
  // it then finds the task's answer already taken.
  struct Landing {
    RequestFlights* flights;
    ~Landing() { flights->land(); }
  } landing{flight->flights};
  if (flight->duration) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - flight->begin;
    flight->duration.observe(took.count());
  }
  flight->callback(code, text, flight->user);
}

}  // namespace

void ExtendBillingSdk::request(const std::string& json, BillingCallback callback, void* user,
                               std::int32_t timeoutMs) {
  const ExtendSdkEntry* sdk = mLibrary.bound();
  if (sdk == nullptr || !mFlights.depart(std::chrono::milliseconds(timeoutMs))) {
    callback(kExtendNotConnected, nullptr, user);
    return;
  }
  auto flight = std::make_unique<Flight>(
      Flight{callback, user, std::chrono::steady_clock::now(), mRequestDuration, &mFlights});
  // The callback may run during the call: the library owns the request from here.
  sdk->operation(json.c_str(), &FlightCallback, flight.release(), timeoutMs);
}

void ExtendBillingSdk::setConnected(bool connected) { g_sdkConnected = connected; }
