#include "service/adapters/charge_adapter.h"

#include "common/logger.h"
#include "common/settings.h"
#include "platform/platform.h"
#include "service/adapters/connection_marker.h"
#include "service/adapters/extend_adapter.h"
#include "service/adapters/host_info.h"

namespace {

constexpr std::size_t kSentLogLimit = 6144;
constexpr long kDefaultClass = 1;

std::int64_t MonotonicNs(platform::Env& env) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(env.monotonicNow().time_since_epoch())
      .count();
}

}  // namespace

ChargeAdapter::ChargeAdapter(AdapterContext context) : mContext(std::move(context)) {
  if (mContext.env == nullptr) mContext.env = platform::Env::Default();
}

ChargeAdapter::~ChargeAdapter() {
  if (mPlatform.load() != ChargePlatform::None) close();
}

bool ChargeAdapter::start() {
  const platform::IniSection conf(mContext.chargeConf, "config");
  const long value = conf.integer("class", kDefaultClass);
  switch (value) {
    case 1:
      ExtendAdapter::start(conf.text("addr", "0.0.0.0"), g_settings.sdkAccessKey);
      mPlatform = ChargePlatform::Extend;
      LogMessage(Info, "start charge adapter[extend].");
      break;
    case 2:
    case 4:
      mPlatform = static_cast<ChargePlatform>(value);
      LogMessage(Info, "start charge adapter[yuren].");
      break;
    case 3:
      mPlatform = ChargePlatform::Pubwin;
      LogMessage(Info, "start charge adapter[pubwin].");
      break;
    case 5:
      setConnectionMarker(true, "charge adapter[Yr11] connect okay.");
      mPlatform = ChargePlatform::Yuren11;
      LogMessage(Info, "start charge adapter[yuren11.0].");
      break;
    case 6:
      setConnectionMarker(true, "charge adapter[default] connect okay.");
      mPlatform = ChargePlatform::TongLian;
      LogMessage(Info, "start charge adapter[TongLian].");
      break;
    default:
      unknownPlatform();
      break;
  }
  return true;
}

void ChargeAdapter::close() {
  const char* closeLine = nullptr;
  switch (mPlatform.load()) {
    case ChargePlatform::Extend:
      ExtendAdapter::close(*mContext.env);
      removeConnectionMarker();
      closeLine = "close charge adapter[extend].";
      break;
    case ChargePlatform::Yuren:
    case ChargePlatform::YurenV8:
      setConnectionMarker(false, "");
      closeLine = "close charge adapter[yuren].";
      break;
    case ChargePlatform::Pubwin:
      setConnectionMarker(false, "");
      closeLine = "close charge adapter[pubwin].";
      break;
    case ChargePlatform::Yuren11:
      removeConnectionMarker();
      closeLine = "close charge adapter[yuren11.0].";
      break;
    case ChargePlatform::TongLian:
      removeConnectionMarker();
      closeLine = "close charge adapter[tonglian].";
      break;
    default:
      unknownPlatform();
      return;
  }
  LogMessage(Info, "{}", closeLine);
  mPlatform = ChargePlatform::None;
}

void ChargeAdapter::poll() {
  switch (mPlatform.load()) {
    case ChargePlatform::Extend:
      ExtendAdapter::requestHostInfo(this);
      break;
    case ChargePlatform::Yuren:
    case ChargePlatform::YurenV8:
    case ChargePlatform::Pubwin:
      break;  // their connectors report through their own polls
    case ChargePlatform::Yuren11:
      sendHostInfoRaw(takeFreshCardRecords());
      break;
    case ChargePlatform::TongLian:
      sendHostInfoRaw(mContext.onlineComputers ? mContext.onlineComputers()
                                               : std::vector<HostRecord>{});
      break;
    default:
      unknownPlatform();
      break;
  }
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
  mCardTable[record.host] = std::move(record);
}

void ChargeAdapter::sendHostInfo(const std::vector<HostRecord>& records) { send(records, true); }

void ChargeAdapter::sendHostInfoRaw(const std::vector<HostRecord>& records) { send(records, false); }

void ChargeAdapter::send(const std::vector<HostRecord>& records, bool base64) {
  const std::string localIp = mContext.localIp ? mContext.localIp() : std::string();
  std::string text = BuildHostInfoMessage(mPlatform.load(), localIp, records,
                                          base64 ? CardEncoding::Base64 : CardEncoding::Raw);
  const std::string logged = text.substr(0, kSentLogLimit);
  if (mContext.postLinkMessage) mContext.postLinkMessage(std::move(text));
  if (base64) {
    LogMessage(Info, "send host info:{}.", logged);
  } else {
    LogMessage(Info, "send no base64 host info:{}.", logged);
  }
}
