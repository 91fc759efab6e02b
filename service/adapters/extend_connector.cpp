#include "service/adapters/extend_connector.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "common/logger.h"
#include "sdk/extend_sdk.h"
#include "service/adapters/connection_marker.h"
#include "service/adapters/extend_billing_sdk.h"
#include "service/adapters/extend_sdk_library.h"

namespace {

constexpr char kHostInfoRequest[] = "{\"type\":4,\"data\":{}}";
constexpr std::int32_t kHostInfoTimeoutMs = 5000;
constexpr auto kUninitDelay = std::chrono::milliseconds(2000);
constexpr std::size_t kAddressUnits = 63;
constexpr char kAnyAddress[] = "0.0.0.0";

// The connector the library's status callback reaches; null once it closed,
// so a late status report can no longer raise the flag or the marker.
std::mutex g_statusLock;
// Both pointers are guarded by g_statusLock and are set and cleared together, so checking the
// target is enough before using the marker.
ExtendConnector* g_statusTarget = nullptr;
ConnectionMarker* g_statusMarker = nullptr;

// Copies text into a NUL-terminated UTF-16 field, cut to fit.
template <std::size_t N>
void CopyWide(char16_t (&field)[N], std::u16string text, std::size_t limit = N - 1) {
  // Whatever the limit, one element is left for the terminator: a 70-unit address with limit 63
  // keeps 63 units and gets its NUL at index 63.
  text.resize(std::min(text.size(), std::min(limit, N - 1)));
  std::copy(text.begin(), text.end(), field);
  field[text.size()] = u'\0';
}

// The logged-on computers of an answer; throws Json::LogicError on members
// of the wrong kind.
std::vector<HostRecord> ReadHostInfos(const Json::Value& infos) {
  if (!infos.isNull() && !infos.isArray()) throw Json::LogicError("infos is not an array");
  std::vector<HostRecord> records;
  for (const auto& info : infos) {
    HostRecord record;
    record.host = JsonText(info.get("pcName", Json::Value()));
    record.ip = JsonText(info.get("ip", Json::Value()));
    record.card = JsonText(info.get("cardNum", Json::Value()));
    // Entries lacking a host or an ip are skipped without failing the answer; an empty card
    // passes.
    if (!record.host.empty() && !record.ip.empty()) records.push_back(std::move(record));
  }
  return records;
}

// Each failure logs one line and returns without calling the sink, so the sink can tell a failed
// query from an answer with no computers, which arrives as an empty list.
void ReportHostInfo(std::uint32_t code, const char* text, HostInfoSink* sink) {
  if (code != 0) {
    LogMessage(Error, "charge apdater[extend] get host info failed:{}.", code);
    return;
  }
  Json::Value root;
  if (!ParseJson(text != nullptr ? text : "", &root)) {
    LogMessage(Error, "charge apdater[extend] parse host info failed.");
    return;
  }
  std::vector<HostRecord> records;
  try {
    const Json::Value& data = root["data"];
    const int error = data.get("error", 0).asInt();
    if (error != 0) {
      LogMessage(Error, "charge adapter[extend] get host info failed:{}.", error);
      return;
    }
    records = ReadHostInfos(data.get("infos", Json::Value()));
  } catch (const std::exception&) {
    LogMessage(Error, "charge adapter[extend] parse exception.");
    return;
  }
  sink->sendHostInfo(records);
}

}  // namespace

ExtendConnector::ExtendConnector(ConnectorContext context, ExtendBillingSdk& sdk)
    : mContext(std::move(context)), mSdk(sdk) {}

ExtendConnector::~ExtendConnector() { stopStatus(); }

void ExtendConnector::start() {
  mSdk.openRequests();
  mLibrary = mSdk.library().bind();
  if (mLibrary == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g_statusLock);
    g_statusTarget = this;
    g_statusMarker = &mContext.marker;
  }
  const std::string& address = mContext.settings.addr.empty() ? kAnyAddress : mContext.settings.addr;
  ExtendInitRecord record{};
  CopyWide(record.accessKey, Utf8ToWide(mContext.sdkAccessKey));
  CopyWide(record.address, Utf8ToWide(address), kAddressUnits);
  record.port = kExtendServerPort;
  record.statusCallback = &ExtendConnector::onStatus;
  mLibrary->init(&record);
}

void ExtendConnector::stopStatus() {
  // Taking the lock waits for an onStatus in progress, so after this returns no status report uses
  // this connector or its marker.
  std::lock_guard<std::mutex> hold(g_statusLock);
  // A connector that is not the current target must leave the pointers alone: when another has
  // started since, closing or destroying this one would otherwise silence it.
  if (g_statusTarget != this) return;
  g_statusTarget = nullptr;
  g_statusMarker = nullptr;
}

void ExtendConnector::onStatus(bool connected) {
  // Holding the status lock across the change keeps close from slipping in
  // between the target check and the marker.
  std::lock_guard<std::mutex> hold(g_statusLock);
  if (g_statusTarget == nullptr) return;
  ExtendBillingSdk& sdk = g_statusTarget->mSdk;
  // The marker's lock is taken inside g_statusLock here. Code that holds the marker's lock must
  // therefore not ask for g_statusLock, or the two threads could deadlock.
  g_statusMarker->set(connected, "charge adapter connect okay.",
                      [&sdk, connected] { sdk.setConnected(connected); });
}

void ExtendConnector::poll() {
  if (!mSdk.connected()) return;
  // The sink, not this connector, is the user pointer, so an answer may still arrive after the
  // connector is gone.
  mSdk.request(kHostInfoRequest, &ExtendConnector::onHostInfo, &mContext.sink, kHostInfoTimeoutMs);
}

void ExtendConnector::onHostInfo(std::uint32_t code, const char* text, void* user) {
  // Nothing may leave a callback of the C library.
  try {
    ReportHostInfo(code, text, static_cast<HostInfoSink*>(user));
  } catch (const std::exception&) {
    LogMessage(Error, "charge apdater[extend] parse host info failed.");
  }
}

void ExtendConnector::close() {
  stopStatus();
  const auto down = [this] { mSdk.setConnected(false); };
  mContext.marker.remove(down);
  if (mLibrary == nullptr) return;
  // A request billing may have carried out keeps its answer: the library
  // goes down only once every request under way has called back.
  if (!mSdk.closeRequests(mContext.env)) {
    LogMessage(Warning, "charge adapter[extend] closes with {} requests unanswered.",
               mSdk.requestsUnderWay());
  }
  mLibrary->disconnect();
  mContext.env.sleepFor(kUninitDelay);
  mLibrary->uninit();
  mContext.marker.remove(down);
}
