// The billing SDK as the rest of the service sees it: one request call and
// the connection state. The real one wraps the vendor library
// (ExtendBillingSdk); tests hand the tasks their own.
//
// Threads: any thread may call both. A request's callback comes exactly once,
// later or during the call, on any thread; a request is never refused by
// throwing, a failure arrives as a non-zero code.
#pragma once

#include <cstdint>
#include <string>

// The outcome of one request: code 0 with the answer as JSON text, or a
// failure code; text may be null. user comes back unchanged.
using BillingCallback = void (*)(std::uint32_t code, const char* text, void* user);

class BillingSdk {
 public:
  virtual ~BillingSdk() = default;

  // True while the platform reports its connection up; callers make no
  // request while it is false.
  virtual bool connected() const = 0;
  // Sends {"type":n,"data":{...}} (copied during the call) and returns at
  // once; user must stay valid until callback has run.
  virtual void request(const std::string& json, BillingCallback callback, void* user,
                       std::int32_t timeoutMs) = 0;
};
