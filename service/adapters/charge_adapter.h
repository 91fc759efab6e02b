// The adapter to the cafe's billing system: chooses the platform from
// charge.conf at every start, starts and closes its connector, and reports
// the logged-on computers to the relay about every 30 s through poll().
// start, close and poll never run at the same time (the owner sees to it);
// putCardRecord and the connectors' callbacks may come from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/adapters/host_record.h"

namespace platform {
class Env;
}

// What the adapter needs from the service around it.
struct AdapterContext {
  std::filesystem::path chargeConf;
  std::function<void(std::string)> postLinkMessage;
  std::function<std::string()> localIp;
  std::function<std::vector<HostRecord>()> onlineComputers;
  platform::Env* env = nullptr;
};

class ChargeAdapter {
 public:
  // Pushed card records older than this are dropped at the next poll.
  static constexpr std::int64_t kCardRecordLifetimeNs = 45'000'000'000;

  explicit ChargeAdapter(AdapterContext context);
  // Closes the active platform first.
  virtual ~ChargeAdapter();
  ChargeAdapter(const ChargeAdapter&) = delete;
  ChargeAdapter& operator=(const ChargeAdapter&) = delete;

  // Reads "class" and starts that platform's connector; always true.
  bool start();
  void close();
  // One pass of collecting and reporting the logged-on computers.
  void poll();

  // Queue the host-information message: cards in Base64, or unchanged.
  void sendHostInfo(const std::vector<HostRecord>& records);
  void sendHostInfoRaw(const std::vector<HostRecord>& records);

  // Stores one pushed record (yuren11.0), stamped now, keyed by host name.
  void putCardRecord(HostRecord record);
  ChargePlatform platform() const { return mPlatform.load(); }

 private:
  void send(const std::vector<HostRecord>& records, bool base64);
  std::vector<HostRecord> takeFreshCardRecords();
  void unknownPlatform();

  AdapterContext mContext;
  std::atomic<ChargePlatform> mPlatform{ChargePlatform::None};
  std::mutex mCardLock;
  std::map<std::string, HostRecord> mCardTable;
};
