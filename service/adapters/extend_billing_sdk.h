// The billing SDK library's requests and its connection flag, in one place.
// Besides ExtendConnector's start and close (which initialise and shut down
// the library), this is the only code that calls the library.
//
// Ownership: the manager owns the one instance and hands it to the billing
// adapter's Extend connector, which sets the flag from the library's status
// reports, and to the tasks, which read it and send their requests. An
// adapter restart replaces the connector while tasks may still run, so the
// instance outlives both. It keeps no state of its own besides the
// process-wide flag, so a test may build one beside the service's.
//
// Threads: any; nothing throws.
#pragma once

#include <atomic>

#include "common/metrics.h"
#include "service/adapters/billing_sdk.h"

// True while the library reports its connection up. Read and written only
// through ExtendBillingSdk.
extern std::atomic<bool> g_sdkConnected;

class ExtendBillingSdk final : public BillingSdk {
 public:
  // requestDuration, when given, gets the seconds from each request to its
  // callback.
  explicit ExtendBillingSdk(Metrics::Histogram requestDuration = {})
      : mRequestDuration(requestDuration) {}

  bool connected() const override;
  // ExtOperation; its result says nothing the callback does not.
  void request(const std::string& json, BillingCallback callback, void* user,
               std::int32_t timeoutMs) override;
  // The connector's view of the library's status reports and of its close.
  void setConnected(bool connected);

 private:
  const Metrics::Histogram mRequestDuration;
};
