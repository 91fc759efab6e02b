#include "service/adapters/charge_adapter.h"

#include "base/json.h"
#include "base/text.h"
#include "common/logger.h"
#include "platform/env.h"
#include "platform/ini.h"
#include "platform/net.h"
#include "service/adapters/extend_connector.h"
#include "service/adapters/host_info.h"
#include "service/adapters/list_connector.h"
#include "service/adapters/online_computers.h"
#include "service/adapters/pubwin_connector.h"
#include "service/adapters/yuren_connector.h"
#include "service/link/envelope.h"
#include "service/link/link_outbox.h"

namespace {

constexpr long kDefaultClass = 1;
constexpr std::size_t kTextUnits = 63;

// Characters of UTF-8 text: the bytes that do not continue a character.
std::size_t Utf8Chars(const std::string& text) {
  std::size_t chars = 0;
  // Continuation bytes have the form 10xxxxxx. The two bytes C3 A9 count as one character: C3 & C0
  // is C0, A9 & C0 is 80.
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

static_assert(ChargeAdapter::kCardFieldChars == 64, "the refusal lines name the bound");

// Why a pushed record cannot be stored; null when it can.
const char* CardRecordFault(const HostRecord& record) {
  // The host report that carries the record must be valid UTF-8, or the
  // link refuses every later report.
  if (!IsValidUtf8(record.host)) return "hostName is not UTF-8";
  if (!IsValidUtf8(record.card)) return "cardNumMd5 is not UTF-8";
  if (!IsValidUtf8(record.ip)) return "hostIp is not UTF-8";
  if (Utf8Chars(record.host) > ChargeAdapter::kCardFieldChars) return "hostName over 64 characters";
  if (Utf8Chars(record.card) > ChargeAdapter::kCardFieldChars) return "cardNumMd5 over 64 characters";
  if (!platform::ParseIpv4(record.ip)) return "hostIp is not an IPv4 address";
  return nullptr;
}

// Record ages use the monotonic clock, so setting the system time neither expires records early
// nor keeps them longer.
std::int64_t MonotonicNs(platform::Env& env) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(env.monotonicNow().time_since_epoch())
      .count();
}

// charge.conf's texts as the platform's own reader takes them: at most 63
// UTF-16 units.
std::string ConfText(const platform::IniSection& conf, const char* key) {
  return CutToUtf16Units(conf.text(key, ""), kTextUnits);
}

struct PlatformLines {
  const char* start;
  const char* close;
};

// Also serves as the test for a known platform: the value is cast from a number in the file, so it
// may match no enumerator, and a null start line tells the callers so. A new platform needs a case
// here and in makeConnector.
PlatformLines LinesOf(ChargePlatform platform) {
  switch (platform) {
    case ChargePlatform::Extend: return {"start charge adapter[extend].", "close charge adapter[extend]."};
    case ChargePlatform::Yuren:
    case ChargePlatform::YurenV8: return {"start charge adapter[yuren].", "close charge adapter[yuren]."};
    case ChargePlatform::Pubwin: return {"start charge adapter[pubwin].", "close charge adapter[pubwin]."};
    case ChargePlatform::Yuren11:
      return {"start charge adapter[yuren11.0].", "close charge adapter[yuren11.0]."};
    case ChargePlatform::TongLian:
      return {"start charge adapter[TongLian].", "close charge adapter[tonglian]."};
    default: return {nullptr, nullptr};
  }
}

}  // namespace

ChargeSettings ReadChargeSettings(const std::filesystem::path& file) {
  const platform::IniSection conf(file, "config");
  ChargeSettings settings;
  settings.platformClass = conf.integer("class", kDefaultClass);
  settings.addr = ConfText(conf, "addr");
  // An absent port or mode keeps the default that ChargeSettings was constructed with.
  settings.port = conf.integer("port", settings.port);
  settings.mode = conf.integer("mode", settings.mode);
  settings.database = ConfText(conf, "database");
  settings.user = ConfText(conf, "user");
  settings.pwd = ConfText(conf, "pwd");
  return settings;
}

void RefreshConnectionSettings(const ConnectorContext& context, ChargeSettings* settings) {
  if (!context.readSettings) return;
  // The running connector was built for this class. If the file now names another one, that takes
  // effect at the next start of the adapter, not at a reconnect.
  const long platformClass = settings->platformClass;
  *settings = context.readSettings();
  settings->platformClass = platformClass;
}

ChargeAdapter::ChargeAdapter(AdapterContext context)
    : mContext(std::move(context)),
      mMarker(mContext.runtimeDir / kMarkerName,
              mContext.env != nullptr ? mContext.env : platform::Env::Default()) {
  if (mContext.env == nullptr) mContext.env = platform::Env::Default();
}

ChargeAdapter::~ChargeAdapter() {
  // Without this test, an adapter that is not running would log the unknown-platform warning on
  // destruction. Closing here also lets the connector finish while the marker and the sink it
  // refers to still exist.
  if (mPlatform.load() != ChargePlatform::None) close();
}

std::unique_ptr<ChargeConnector> ChargeAdapter::makeConnector(ChargePlatform platform,
                                                              ChargeSettings settings) {
  ConnectorContext context{std::move(settings),  *this,
                           mMarker,
                           *mContext.env,
                           mContext.sdkAccessKey,
                           mContext.odbcDriver,
                           [file = mContext.chargeConf] { return ReadChargeSettings(file); },
                           mContext.timeouts};
  switch (platform) {
    case ChargePlatform::Extend:
      return std::make_unique<ExtendConnector>(std::move(context), *mContext.billingSdk);
    case ChargePlatform::Yuren:
    case ChargePlatform::YurenV8: return std::make_unique<YurenConnector>(std::move(context));
    case ChargePlatform::Pubwin: return std::make_unique<PubwinConnector>(std::move(context));
    case ChargePlatform::Yuren11:
      return std::make_unique<ListConnector>(std::move(context), "charge adapter[Yr11] connect okay.",
                                             [this] { return takeFreshCardRecords(); });
    case ChargePlatform::TongLian:
      return std::make_unique<ListConnector>(
          std::move(context), "charge adapter[default] connect okay.", [this] {
            return mContext.onlineComputers ? mContext.onlineComputers->snapshot()
                                            : std::vector<HostRecord>{};
          });
    default: return nullptr;
  }
}

bool ChargeAdapter::start() {
  ChargeSettings settings = ReadChargeSettings(mContext.chargeConf);
  const auto platform = static_cast<ChargePlatform>(settings.platformClass);
  const PlatformLines lines = LinesOf(platform);
  if (lines.start == nullptr) {
    unknownPlatform();
    return true;
  }
  mConnector = makeConnector(platform, std::move(settings));
  mConnector->start();
  // Set after the connector's start has returned; after a close, status() therefore reports not up
  // and putChargeCard ignores bodies until this point.
  mPlatform = platform;
  LogMessage(Info, "{}", lines.start);
  return true;
}

void ChargeAdapter::close() {
  const PlatformLines lines = LinesOf(mPlatform.load());
  if (lines.close == nullptr || !mConnector) {
    unknownPlatform();
    return;
  }
  // The connector disconnects while mPlatform still names its platform; None is published last,
  // once the connector is gone.
  mConnector->close();
  mConnector.reset();
  LogMessage(Info, "{}", lines.close);
  mPlatform = ChargePlatform::None;
}

void ChargeAdapter::poll() {
  // No connector exists before the first start or after a close, so a poll then logs the warning
  // and collects nothing.
  if (!mConnector) {
    unknownPlatform();
    return;
  }
  // The platforms whose poll is a request to their server; the SDK's
  // requests are timed by the SDK's owner, the lists are local.
  const ChargePlatform platform = mPlatform.load();
  const bool request = platform == ChargePlatform::Yuren || platform == ChargePlatform::YurenV8 ||
                       platform == ChargePlatform::Pubwin;
  const auto begin = mContext.env->monotonicNow();
  mConnector->poll();
  if (request) {
    const std::chrono::duration<double> took = mContext.env->monotonicNow() - begin;
    mContext.billingRequestDuration.observe(took.count());
  }
}

BillingStatus ChargeAdapter::status() {
  const ConnectionMarker::State marker = mMarker.state();
  BillingStatus status;
  status.platform = mPlatform.load();
  // The marker and the platform are read separately, so a restart can fall between them. Requiring
  // a platform keeps a marker that is still up from showing as a connection while none is active.
  status.up = marker.up && status.platform != ChargePlatform::None;
  status.since = marker.since;
  std::lock_guard<std::mutex> hold(mReportLock);
  status.lastReport = mLastReport;
  return status;
}

void ChargeAdapter::unknownPlatform() {
  mPlatform = ChargePlatform::None;
  LogMessage(Warning, "unknown charge platform.");
}

std::vector<HostRecord> ChargeAdapter::takeFreshCardRecords() {
  const std::int64_t now = MonotonicNs(*mContext.env);
  std::lock_guard<std::mutex> hold(mCardLock);
  std::vector<HostRecord> fresh;
  for (auto it = mCardTable.begin(); it != mCardTable.end();) {
    // Fresh records are copied, not removed, so one push is reported at every poll until it ages
    // out. A record stamped at 10 s is still reported at 55 s, exactly 45 s old, and erased at 56
    // s. One stamped after now was read gives a negative age and counts as fresh.
    if (now - it->second.stamp > kCardRecordLifetimeNs) {
      it = mCardTable.erase(it);
    } else {
      fresh.push_back(it->second);
      ++it;
    }
  }
  return fresh;
}

void ChargeAdapter::putCardRecord(HostRecord record) {
  record.stamp = MonotonicNs(*mContext.env);
  std::lock_guard<std::mutex> hold(mCardLock);
  // std::move is just a cast here; the record is emptied by the assignment itself, after its host
  // has served as the key.
  mCardTable[record.host] = std::move(record);
}

ChargeCardResult ChargeAdapter::putChargeCard(std::string_view body) {
  // Tested before parsing, so a malformed body on another platform is ignored without an error
  // line.
  if (mPlatform.load() != ChargePlatform::Yuren11) return ChargeCardResult::Ignored;
  Json::Value root;
  if (!ParseJson(body, &root)) {
    LogMessage(Error, "charge adapter charge card parse failed.");
    return ChargeCardResult::Unreadable;
  }
  HostRecord record;
  // Valid JSON that is not an object ends in the handler too, since jsoncpp's get throws on an
  // array or a number.
  try {
    record.host = JsonText(root.get("hostName", Json::Value()));
    record.ip = JsonText(root.get("hostIp", Json::Value()));
    record.card = JsonText(root.get("cardNumMd5", Json::Value()));
  } catch (const std::exception&) {
    LogMessage(Error, "charge adapter charge card parse exception.");
    return ChargeCardResult::Unreadable;
  }
  const char* fault = CardRecordFault(record);
  if (fault != nullptr) {
    LogMessage(Warning, "charge adapter charge card refused: {}.", fault);
    return ChargeCardResult::Refused;
  }
  record.stamp = MonotonicNs(*mContext.env);
  // Held from the room check to the insertion; otherwise two pushes for new hosts could both take
  // the last free place.
  std::lock_guard<std::mutex> hold(mCardLock);
  if (!roomForCard(record.host, record.stamp)) {
    LogMessage(Warning, "charge adapter charge card refused: {} records held.", kMaxCardRecords);
    return ChargeCardResult::Refused;
  }
  mCardTable[record.host] = std::move(record);
  return ChargeCardResult::Stored;
}

// A known host replaces its record; a new one needs room, made first by
// the records past their lifetime.
bool ChargeAdapter::roomForCard(const std::string& host, std::int64_t now) {
  // Expired records are swept just when the table is full and the host is new. With 1024 held, a
  // known host passes at once, while a new one gets in if at least one record is older than 45 s.
  if (mCardTable.size() < kMaxCardRecords || mCardTable.count(host) != 0) return true;
  for (auto it = mCardTable.begin(); it != mCardTable.end();) {
    it = now - it->second.stamp > kCardRecordLifetimeNs ? mCardTable.erase(it) : std::next(it);
  }
  return mCardTable.size() < kMaxCardRecords;
}

void ChargeAdapter::sendHostInfo(const std::vector<HostRecord>& records) {
  send(records, CardEncoding::Base64);
}

void ChargeAdapter::sendHostInfoRaw(const std::vector<HostRecord>& records) {
  send(records, CardEncoding::Raw);
}

void ChargeAdapter::send(const std::vector<HostRecord>& records, CardEncoding encoding) {
  std::string text = BuildHostInfoMessage(mPlatform.load(), mContext.localIp, records, encoding);
  const std::string logged(SentLogCut(text));
  // Recorded before the hand-over, so that whoever sees the report on the
  // link also sees it in the status.
  {
    const auto now = mContext.env->wallNow();
    std::lock_guard<std::mutex> hold(mReportLock);
    mLastReport = now;
  }
  if (mContext.outbox) mContext.outbox->postLinkMessage(std::move(text));
  if (encoding == CardEncoding::Base64) {
    LogMessage(Info, "send host info:{}.", logged);
  } else {
    LogMessage(Info, "send no base64 host info:{}.", logged);
  }
}
