// The C entry points of our stand-in libExtendSDK.so. One session lives from
// Init to Uninit; the entry points only hand work to it, so none of them
// blocks on the network, and none calls back on the caller's thread.

// Only the entry points leave the library; everything else is hidden. The
// headers come first so that their declarations carry the visibility.
#pragma GCC visibility push(default)
#include "sdk/extend_sdk.h"
#include "sdk/extend_sdk_stub.h"
#pragma GCC visibility pop

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "sdk/extend_session.h"

namespace {

using kqextend::Clock;
using kqextend::ExtendSession;

constexpr char kRetryVariable[] = "KQ_EXTEND_SDK_RETRY_MS";

std::mutex g_sessionLock;  // guards g_session only; never held while a session stops
// A plain pointer: a session left running at exit is not stopped by a static
// destructor, which would call back into a program that is shutting down.
ExtendSession* g_session = nullptr;

struct CallRecords {
  std::mutex lock;
  std::vector<std::int64_t> disconnects;
  std::vector<std::int64_t> uninits;
  std::size_t inits = 0;
  bool haveInit = false;
  std::string key;
  std::string address;
  std::uint16_t port = 0;
};

// Built on first use and never destroyed: no work at load time or at exit.
CallRecords& Records() {
  static CallRecords* const records = new CallRecords;
  return *records;
}

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A NUL-terminated field of at most capacity units.
std::string FieldToUtf8(const char16_t* field, std::size_t capacity) {
  return WideToUtf8(std::u16string_view(field, capacity));
}

std::chrono::milliseconds RetryInterval() {
  const char* value = std::getenv(kRetryVariable);
  if (value != nullptr) {
    char* end = nullptr;
    const long millis = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && millis > 0) return std::chrono::milliseconds(millis);
  }
  return std::chrono::milliseconds(1000);
}

kqextend::SessionConfig ConfigOf(const ExtendInitRecord& record) {
  kqextend::SessionConfig config;
  config.accessKey = FieldToUtf8(record.accessKey, std::size(record.accessKey));
  config.address = FieldToUtf8(record.address, std::size(record.address));
  config.port = record.port;
  config.status = record.statusCallback;
  config.retryInterval = RetryInterval();
  return config;
}

void RecordInit(const kqextend::SessionConfig& config) {
  CallRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.lock);
  ++records.inits;
  records.haveInit = true;
  records.key = config.accessKey;
  records.address = config.address;
  records.port = config.port;
}

void RecordTime(std::vector<std::int64_t> CallRecords::*list) {
  CallRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.lock);
  (records.*list).push_back(SteadyNanos());
}

std::size_t CopyTimes(std::vector<std::int64_t> CallRecords::*list, std::int64_t* times,
                      std::size_t capacity) {
  CallRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.lock);
  const std::vector<std::int64_t>& recorded = records.*list;
  if (times != nullptr) std::copy_n(recorded.begin(), std::min(capacity, recorded.size()), times);
  return recorded.size();
}

void CopyText(const std::string& text, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  const std::size_t count = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), count);
  out[count] = '\0';
}

// Swaps the current session; the caller stops the old one outside the lock,
// so that callbacks running meanwhile may call every entry point.
std::unique_ptr<ExtendSession> ExchangeSession(std::unique_ptr<ExtendSession> next) {
  std::lock_guard<std::mutex> lock(g_sessionLock);
  std::unique_ptr<ExtendSession> previous(g_session);
  g_session = next.release();
  return previous;
}

// Without a session there is no callback thread: a short-lived one keeps the
// promise of one callback, never on the caller's thread.
void FailWithoutSession(ExtOperationCallback callback, void* user) {
  std::thread([callback, user] { callback(kExtendNotConnected, nullptr, user); }).detach();
}

}  // namespace

extern "C" {

int Extend_SDK_Init(const ExtendInitRecord* record) {
  try {
    if (record == nullptr) return -1;
    kqextend::SessionConfig config = ConfigOf(*record);
    RecordInit(config);
    // A second Init without Uninit starts afresh as well.
    ExchangeSession(nullptr).reset();
    ExchangeSession(std::make_unique<ExtendSession>(std::move(config))).reset();
    return 0;
  } catch (...) {
    return -1;
  }
}

int ExtOperation(const char* request, ExtOperationCallback callback, void* user,
                 std::int32_t timeoutMs) {
  try {
    if (callback == nullptr) return -1;
    kqextend::SessionRequest copy;
    copy.text = request != nullptr ? request : "";
    copy.callback = callback;
    copy.user = user;
    copy.deadline = Clock::now() + std::chrono::milliseconds(std::max<std::int32_t>(timeoutMs, 0));
    {
      std::lock_guard<std::mutex> lock(g_sessionLock);
      if (g_session) {
        g_session->submit(std::move(copy));
        return 0;
      }
    }
    FailWithoutSession(callback, user);
    return 0;
  } catch (...) {
    return -1;
  }
}

int Extend_SDK_DisConn() {
  try {
    RecordTime(&CallRecords::disconnects);
    std::lock_guard<std::mutex> lock(g_sessionLock);
    if (g_session) g_session->disconnect();
    return 0;
  } catch (...) {
    return -1;
  }
}

int Extend_SDK_Uninit() {
  try {
    RecordTime(&CallRecords::uninits);
    ExchangeSession(nullptr).reset();
    return 0;
  } catch (...) {
    return -1;
  }
}

std::size_t ExtendStub_DisConnTimes(std::int64_t* times, std::size_t capacity) {
  return CopyTimes(&CallRecords::disconnects, times, capacity);
}

std::size_t ExtendStub_UninitTimes(std::int64_t* times, std::size_t capacity) {
  return CopyTimes(&CallRecords::uninits, times, capacity);
}

std::size_t ExtendStub_InitCount() {
  CallRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.lock);
  return records.inits;
}

bool ExtendStub_LastInit(char* key, std::size_t keyCapacity, char* address,
                         std::size_t addressCapacity, std::uint16_t* port) {
  CallRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.lock);
  if (!records.haveInit) return false;
  CopyText(records.key, key, keyCapacity);
  CopyText(records.address, address, addressCapacity);
  if (port != nullptr) *port = records.port;
  return true;
}

void ExtendStub_ResetRecords() {
  CallRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.lock);
  records.disconnects.clear();
  records.uninits.clear();
  records.inits = 0;
  records.haveInit = false;
  records.key.clear();
  records.address.clear();
  records.port = 0;
}

}  // extern "C"
