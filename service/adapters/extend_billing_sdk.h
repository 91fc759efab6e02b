// The billing SDK library's requests and its connection flag, in one place.
// Besides ExtendConnector's start and close (which initialise and shut down
// the library), this is the only code that calls the library.
//
// Ownership: the manager owns the one instance and hands it to the billing
// adapter's Extend connector, which sets the flag from the library's status
// reports, and to the tasks, which read it and send their requests. An
// adapter restart replaces the connector while tasks may still run, so the
// instance outlives both. Besides the process-wide flag it keeps which
// library it calls (so a test may build one beside the service's) and the
// requests under way, which a close waits for.
//
// Threads: any; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "common/metrics.h"
#include "platform/env.h"
#include "service/adapters/billing_sdk.h"
#include "service/adapters/request_flights.h"

class ExtendSdkLibrary;

// True while the library reports its connection up. Read and written only
// through ExtendBillingSdk.
extern std::atomic<bool> g_sdkConnected;

class ExtendBillingSdk final : public BillingSdk {
 public:
  // The process's library (ProcessExtendSdkLibrary). requestDuration, when
  // given, gets the seconds from each request to its callback.
  explicit ExtendBillingSdk(Metrics::Histogram requestDuration = {});
  // library outlives this object.
  explicit ExtendBillingSdk(ExtendSdkLibrary& library, Metrics::Histogram requestDuration = {})
      : mLibrary(library), mRequestDuration(requestDuration) {}

  bool connected() const override;
  // ExtOperation; its result says nothing the callback does not. Without
  // the library, or while closing, the callback gets kExtendNotConnected
  // during the call.
  void request(const std::string& json, BillingCallback callback, void* user,
               std::int32_t timeoutMs) override;
  // The connector's view of the library's status reports and of its close.
  void setConnected(bool connected);
  // The library, for the connector's start and close.
  ExtendSdkLibrary& library() const { return mLibrary; }
  // The connector's close, before it shuts the library down: refuses new
  // requests and waits on env's clock until those under way have called
  // back, at the latest their longest time-out plus kCloseMargin. False
  // when some were still under way then.
  bool closeRequests(platform::Env& env) { return mFlights.closeAndWait(env, kCloseMargin); }
  // The connector's start: requests are taken again.
  void openRequests() { mFlights.open(); }
  std::size_t requestsUnderWay() const { return mFlights.underWay(); }

  static constexpr std::chrono::milliseconds kCloseMargin{2000};

 private:
  ExtendSdkLibrary& mLibrary;
  const Metrics::Histogram mRequestDuration;
  RequestFlights mFlights;
};
