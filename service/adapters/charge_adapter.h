// The adapter to the cafe's billing system: chooses the platform from
// charge.conf at every start, starts and closes that platform's connector,
// owns the connection marker, and reports the logged-on computers to the
// relay about every 30 s through poll().
// start, close and poll never run at the same time (the owner sees to it);
// putChargeCard, putCardRecord and the connectors' callbacks may come from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/metrics.h"
#include "service/adapters/charge_connector.h"
#include "service/adapters/connection_marker.h"
#include "service/adapters/host_info.h"
#include "service/adapters/host_record.h"

namespace platform {
class Env;
}
class ExtendBillingSdk;
class LinkOutbox;
class OnlineComputers;

// What the adapter needs from the service around it.
struct AdapterContext {
  std::filesystem::path chargeConf;
  std::filesystem::path runtimeDir;  // where the connection marker lives
  std::string sdkAccessKey;          // secret: never logged
  std::string odbcDriver;
  // Where the host reports go; null: nowhere. Outlives the adapter.
  LinkOutbox* outbox = nullptr;
  // What the TongLian platform reports; null: nobody on line. Outlives the
  // adapter.
  const OnlineComputers* onlineComputers = nullptr;
  std::string localIp;  // "sender"."ip" of the host reports
  platform::Env* env = nullptr;  // null: the process's default
  // Required when charge.conf names the SDK's platform; outlives the
  // adapter (its owner hands it to the tasks too).
  ExtendBillingSdk* billingSdk = nullptr;
  PeerTimeouts timeouts;         // tests shorten them
  // Times each poll that asks the platform's server (Yuren, YurenV8,
  // Pubwin), in seconds; empty: not timed.
  Metrics::Histogram billingRequestDuration;
};

// What the adapter shows of its platform at one moment.
struct BillingStatus {
  ChargePlatform platform = ChargePlatform::None;
  bool up = false;  // the connector reports its platform reachable
  std::optional<std::chrono::system_clock::time_point> since;       // of up's last change
  std::optional<std::chrono::system_clock::time_point> lastReport;  // last host-info message
};

// What became of one "/chargeCardInfo" body.
enum class ChargeCardResult {
  Stored,
  Ignored,     // another platform than yuren11.0: neither parsed nor stored
  Unreadable,  // not JSON, or a member of the wrong type (logged at Error)
  Refused,     // a text not UTF-8 or over its length, no IPv4 address, or the table full
};

// The [config] keys of charge.conf at file as every adapter start reads
// them; a file that cannot be read gives the defaults. Any thread.
ChargeSettings ReadChargeSettings(const std::filesystem::path& file);

class ChargeAdapter final : public HostInfoSink {
 public:
  // Pushed card records older than this are dropped at the next poll.
  static constexpr std::int64_t kCardRecordLifetimeNs = 45'000'000'000;
  // Bounds of pushed records, so that the host report they make stays far
  // below what one link message may hold: at most this many records, host
  // name and card of at most kCardFieldChars characters each.
  static constexpr std::size_t kMaxCardRecords = 1024;
  static constexpr std::size_t kCardFieldChars = 64;
  static constexpr char kMarkerName[] = "ChargeConn";

  explicit ChargeAdapter(AdapterContext context);
  // Closes the active platform first.
  ~ChargeAdapter() override;
  ChargeAdapter(const ChargeAdapter&) = delete;
  ChargeAdapter& operator=(const ChargeAdapter&) = delete;

  // Reads charge.conf and starts that platform's connector; always true.
  bool start();
  void close();
  // One pass of collecting and reporting the logged-on computers.
  void poll();

  // Queue the host-information message: cards in Base64, or unchanged.
  void sendHostInfo(const std::vector<HostRecord>& records) override;
  void sendHostInfoRaw(const std::vector<HostRecord>& records) override;

  // Stores one pushed record (yuren11.0), stamped now, keyed by host name.
  void putCardRecord(HostRecord record);
  // The "/chargeCardInfo" body {hostName, hostIp, cardNumMd5}: stored as a
  // record while the platform is yuren11.0, ignored on any other.
  // Unreadable with "charge adapter charge card parse failed." for a body
  // that is not JSON, "... parse exception." for a member of the wrong type.
  // Refused, with one Warning line and nothing stored, for a member that is
  // not valid UTF-8, a host name or card over kCardFieldChars characters, an
  // ip that is no dotted IPv4 address, or a new host name while
  // kMaxCardRecords fresh records are held.
  ChargeCardResult putChargeCard(std::string_view body);
  ChargePlatform platform() const { return mPlatform.load(); }
  // Any thread; a restart may change it under the caller.
  BillingStatus status();

 private:
  std::unique_ptr<ChargeConnector> makeConnector(ChargePlatform platform, ChargeSettings settings);
  void send(const std::vector<HostRecord>& records, CardEncoding encoding);
  std::vector<HostRecord> takeFreshCardRecords();
  bool roomForCard(const std::string& host, std::int64_t now);  // mCardLock held
  void unknownPlatform();

  AdapterContext mContext;
  ConnectionMarker mMarker;
  std::atomic<ChargePlatform> mPlatform{ChargePlatform::None};
  std::unique_ptr<ChargeConnector> mConnector;  // start, close and poll only
  std::mutex mReportLock;
  std::optional<std::chrono::system_clock::time_point> mLastReport;  // guarded by mReportLock
  std::mutex mCardLock;
  std::map<std::string, HostRecord> mCardTable;
};
