// The one object at the centre of the service: it starts the order journal,
// keeps the link to the relay service with its outgoing queue and the cafe
// identity, runs the adapter to the billing system, the watchdog and the
// periodic worker, and the local HTTP server; stop undoes it all in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/event.h"
#include "service/adapters/host_record.h"
#include "service/manager/outgoing_queue.h"

namespace httplib {
class Server;
}
namespace platform {
class Env;
}
class ChargeAdapter;
class DatabaseManager;
class NetWebSocketClient;
class MainManager;

// What the manager is built from. The service takes it from the loaded
// configuration; tests pass their own.
struct ManagerConfig {
  std::uint32_t relayIp = 0;  // network byte order; 0: no link
  std::int32_t relayPort = 16510;
  std::string httpAddress = "0.0.0.0";
  int httpPort = 16502;  // 0: any free port
  std::chrono::milliseconds watchdogPeriod{2000};
  std::chrono::milliseconds periodicPeriod{5000};
  std::chrono::milliseconds localIpRetryDelay{2000};
  std::function<std::string()> localIp;  // empty: the first wired adapter
  std::filesystem::path chargeConf;      // empty: ../../config/charge.conf of the program
  std::function<void(MainManager&)> fetchChargeConfig;  // empty: the cloud fetch
  std::filesystem::path runtimeDir = "/dev/shm";
  std::string sdkAccessKey;  // secret: never logged
  std::string odbcDriver = "FreeTDS";
};

class MainManager {
 public:
  static constexpr char kApplicationId[] = "2009";

  MainManager(ManagerConfig config, DatabaseManager& journal, platform::Env& env);
  virtual ~MainManager();
  MainManager(const MainManager&) = delete;
  MainManager& operator=(const MainManager&) = delete;

  // The process's manager, built from the loaded configuration on first use
  // (on the main thread, before any other thread exists).
  static MainManager& instance();

  // Starts everything; false, after logging why, when the journal cannot
  // start (then nothing else was started). Called once.
  bool start();
  // Stops everything in order; called once after a successful start.
  void stop();
  // Closes and starts the billing adapter again, with the periodic worker
  // paused around it. Concurrent calls run one after the other.
  void restartChargeAdapter();

  // Queues a complete outgoing text; any thread. The watchdog sends it in
  // queue order as soon as the link is open.
  void postLinkMessage(std::string text);
  std::string nid();
  std::string token();
  // The computers reported on-line by the on/off lists, by name.
  std::vector<HostRecord> onlineComputers();
  const std::string& localIp() const { return mLocalIp; }
  // The port the local HTTP server listens on; 0 when it could not bind.
  int httpPort() const { return mBoundHttpPort; }

  // Link callbacks, on the link client's I/O thread.
  void onLinkOpen();
  void onLinkClose();
  void onLinkFail();
  void onLinkMessage(const std::string& payload);

  // Sends one text and logs the result; watchdog thread, both locks held.
  void sendLinkMessage(const std::string& text);
  // Takes the cafe identity of a "token" message.
  void updateNetbarInfo(const std::string& text);
  // Handlers of forwarded commands and on/off lists; they arrive with the
  // command intake and the on/off reporting.
  void onCommandMessage(const std::string& text);
  void applyOnOffComputers(const std::string& text);
  // Fetches the charge configuration from the cloud service.
  void fetchChargeConfig();

 private:
  std::string buildLocation(const std::string& localIp) const;
  void startLink();
  void startHttpServer();
  void startPeriodicThread();
  void watchdogLoop();
  void watchdogPass(bool reconnect);
  void periodicLoop();
  std::int64_t wallTicks();  // 100 ns units since 1970

  ManagerConfig mConfig;
  DatabaseManager& mJournal;
  platform::Env& mEnv;

  std::string mLocation;
  std::string mLocalIp;
  std::shared_mutex mLinkLock;
  std::shared_mutex mIdentityLock;
  std::shared_mutex mQueueLock;
  std::shared_mutex mTaskLock;
  std::shared_mutex mAdapterLock;
  std::string mNid;
  std::string mToken;
  OutgoingQueue mOutgoing;
  std::unique_ptr<NetWebSocketClient> mLinkClient;
  std::unique_ptr<httplib::Server> mHttpServer;
  std::unique_ptr<ChargeAdapter> mChargeAdapter;
  std::thread mListenTask;
  int mBoundHttpPort = 0;
  std::atomic<std::int64_t> mLastConfigFetch{0};
  std::atomic<std::int64_t> mLastHostPush{0};
  std::set<std::string> mCommands;
  WorkerSignal mWatchdogSignal;
  std::thread mWatchdogThread;
  WorkerSignal mPeriodicSignal;
  std::thread mPeriodicThread;
  std::mutex mOnlineLock;
  std::map<std::string, HostRecord> mOnlineComputers;
};
