/*
 * Links the process to the billing SDK and turns its answers into host records. start gives the
 * library an init record naming onStatus, which keeps g_sdkConnected and the connection marker in
 * step with the reports. requestHostInfo sends its query only while that flag is up; the answer
 * reaches onHostInfo, which parses it and hands the records to the ChargeAdapter that travelled as
 * the user pointer. close lowers the flag before it touches the library, so requests stop first.
 */
#include "service/adapters/extend_adapter.h"

#include <algorithm>
#include <vector>

#include "common/json.h"
#include "common/logger.h"
#include "common/text.h"
#include "platform/platform.h"
#include "sdk/extend_sdk.h"
#include "service/adapters/charge_adapter.h"
#include "service/adapters/connection_marker.h"

std::atomic<bool> g_sdkConnected{false};

namespace {

constexpr char kHostInfoRequest[] = "{\"type\":4,\"data\":{}}";
constexpr std::int32_t kHostInfoTimeoutMs = 5000;
constexpr auto kUninitDelay = std::chrono::milliseconds(2000);
constexpr std::size_t kAddressUnits = 63;

// Copies text into a NUL-terminated UTF-16 field, cut to fit.
template <std::size_t N>
void CopyWide(char16_t (&field)[N], std::u16string text, std::size_t limit = N - 1) {
  // The last element stays free for the terminator: with limit 63, a 70-unit address is cut to 63
  // units and the NUL goes to index 63.
  text.resize(std::min(text.size(), std::min(limit, N - 1)));
  std::copy(text.begin(), text.end(), field);
  field[text.size()] = u'\0';
}

// The logged-on computers of an answer; throws Json::LogicError on members
// of the wrong kind.
std::vector<HostRecord> ReadHostInfos(const Json::Value& infos) {
  // Null is accepted and yields an empty list, so an answer without infos means no computers
  // rather than an error.
  if (!infos.isNull() && !infos.isArray()) throw Json::LogicError("infos is not an array");
  std::vector<HostRecord> records;
  for (const auto& info : infos) {
    HostRecord record;
    record.host = JsonText(info.get("pcName", Json::Value()));
    record.ip = JsonText(info.get("ip", Json::Value()));
    record.card = JsonText(info.get("cardNum", Json::Value()));
    // Host and ip are both required; a record with an empty card is kept.
    if (!record.host.empty() && !record.ip.empty()) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

void ExtendAdapter::start(const std::string& address, const std::string& accessKey) {
  ExtendInitRecord record{};
  CopyWide(record.accessKey, Utf8ToWide(accessKey));
  CopyWide(record.address, Utf8ToWide(address), kAddressUnits);
  record.port = kExtendServerPort;
  record.statusCallback = &ExtendAdapter::onStatus;
  Extend_SDK_Init(&record);
}

void ExtendAdapter::onStatus(bool connected) {
  g_sdkConnected = connected;
  setConnectionMarker(connected, "charge adapter connect okay.");
}

void ExtendAdapter::requestHostInfo(ChargeAdapter* adapter) {
  if (!g_sdkConnected) return;
  ExtOperation(kHostInfoRequest, &ExtendAdapter::onHostInfo, adapter, kHostInfoTimeoutMs);
}

void ExtendAdapter::onHostInfo(std::uint32_t code, const char* text, void* user) {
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
    // A missing data member reads as null, so the defaults below apply: error 0 and no infos,
    // which sends an empty list. Members of the wrong kind throw and end in the catch.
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
  static_cast<ChargeAdapter*>(user)->sendHostInfo(records);
}

void ExtendAdapter::close(platform::Env& env) {
  g_sdkConnected = false;
  Extend_SDK_DisConn();
  // The library gets two seconds between disconnect and uninitialise; the calling thread is
  // blocked for that time.
  env.sleepFor(kUninitDelay);
  Extend_SDK_Uninit();
}
