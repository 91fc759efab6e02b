#include "service/manager/main_manager.h"

#include <httplib.h>

#include <mutex>

#include "common/host.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/platform.h"
#include "service/adapters/charge_adapter.h"
#include "service/journal/database_manager.h"
#include "service/link/net_websocket_client.h"
#include "service/manager/link_router.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kHostPushTicks = 30 * kTicksPerSecond;
constexpr std::int64_t kConfigFetchTicks = 600 * kTicksPerSecond;
constexpr std::size_t kSentLogLimit = 6144;
constexpr std::size_t kKeepAliveRequests = 5;

ManagerConfig ConfigFromSettings() {
  ManagerConfig config;
  config.relayIp = g_relayIp;
  config.relayPort = g_relayPort;
  config.httpPort = static_cast<int>(g_settings.httpPort);
  config.runtimeDir = g_settings.runtimeDir;
  config.sdkAccessKey = g_settings.sdkAccessKey;
  config.odbcDriver = g_settings.odbcDriver;
  return config;
}

}  // namespace

MainManager::MainManager(ManagerConfig config, DatabaseManager& journal, platform::Env& env)
    : mConfig(std::move(config)), mJournal(journal), mEnv(env) {
  if (!mConfig.localIp) mConfig.localIp = GetLocalIpv4;
  if (!mConfig.fetchChargeConfig) mConfig.fetchChargeConfig = [](MainManager& m) { m.fetchChargeConfig(); };
  if (mConfig.chargeConf.empty()) {
    mConfig.chargeConf = platform::ProgramDirectory() / ".." / ".." / "config" / "charge.conf";
  }
}

MainManager::~MainManager() = default;

MainManager& MainManager::instance() {
  static MainManager manager(ConfigFromSettings(), DatabaseManager::instance(),
                             *platform::Env::Default());
  return manager;
}

std::int64_t MainManager::wallTicks() {
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>>(
             mEnv.wallNow().time_since_epoch())
      .count();
}

bool MainManager::start() {
  mCommands = {"cspkk", "cwfzc", "cwfpj"};
  if (!mJournal.start()) {
    LogMessage(Error, "database start failed.");
    return false;
  }
  if (mConfig.relayIp != 0) startLink();
  mLastHostPush = wallTicks();
  AdapterContext adapter;
  adapter.chargeConf = mConfig.chargeConf;
  adapter.runtimeDir = mConfig.runtimeDir;
  adapter.sdkAccessKey = mConfig.sdkAccessKey;
  adapter.odbcDriver = mConfig.odbcDriver;
  adapter.postLinkMessage = [this](std::string text) { postLinkMessage(std::move(text)); };
  adapter.localIp = [this] { return mLocalIp; };
  adapter.onlineComputers = [this] { return onlineComputers(); };
  adapter.env = &mEnv;
  mChargeAdapter = std::make_unique<ChargeAdapter>(std::move(adapter));
  mChargeAdapter->start();
  mWatchdogSignal.reset();
  mWatchdogThread = std::thread([this] { watchdogLoop(); });
  startPeriodicThread();
  startHttpServer();
  return true;
}

std::string MainManager::buildLocation(const std::string& localIp) const {
  return fmt::format("ws://{}:{}/async_app?app_id={}&ip={}", platform::FormatIpv4(mConfig.relayIp),
                     mConfig.relayPort, kApplicationId, localIp);
}

void MainManager::startLink() {
  mLocalIp = mConfig.localIp();
  if (mLocalIp.empty()) {
    mEnv.sleepFor(mConfig.localIpRetryDelay);
    mLocalIp = mConfig.localIp();
  }
  mLocation = buildLocation(mLocalIp);
  LogMessage(Info, "try to connect kqtransform:{}.", mLocation);
  NetWebSocketCallbacks callbacks;
  callbacks.open = [this](NetWebSocketClient&) { onLinkOpen(); };
  callbacks.close = [this](NetWebSocketClient&) { onLinkClose(); };
  callbacks.fail = [this](NetWebSocketClient&) { onLinkFail(); };
  callbacks.message = [this](NetWebSocketClient&, const std::string& payload, int) {
    onLinkMessage(payload);
  };
  mLinkClient = std::make_unique<NetWebSocketClient>(mLocation, std::move(callbacks));
  if (int result = mLinkClient->connect(); result != 0) {
    LogMessage(Warning, "connect with kqtransform failed:{}.", result);
  }
}

void MainManager::startHttpServer() {
  mHttpServer = std::make_unique<httplib::Server>();
  mHttpServer->set_keep_alive_max_count(kKeepAliveRequests);
  mHttpServer->set_tcp_nodelay(true);
  const bool bound = mConfig.httpPort == 0
                         ? (mBoundHttpPort = mHttpServer->bind_to_any_port(mConfig.httpAddress)) > 0
                         : mHttpServer->bind_to_port(mConfig.httpAddress, mConfig.httpPort);
  if (!bound) {
    mBoundHttpPort = 0;
    LogMessage(Warning, "local http server cannot listen on port {}.", mConfig.httpPort);
    return;
  }
  if (mConfig.httpPort != 0) mBoundHttpPort = mConfig.httpPort;
  mListenTask = std::thread([server = mHttpServer.get()] { server->listen_after_bind(); });
  // The server ignores a stop until its accept loop runs, so a stop right
  // after start would wait forever on the listen task.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!mHttpServer->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void MainManager::startPeriodicThread() {
  mPeriodicSignal.reset();
  mPeriodicThread = std::thread([this] { periodicLoop(); });
}

void MainManager::stop() {
  if (mHttpServer) mHttpServer->stop();
  if (mListenTask.joinable()) mListenTask.join();
  mWatchdogSignal.stop();
  mPeriodicSignal.stop();
  if (mWatchdogThread.joinable()) mWatchdogThread.join();
  {
    // A restart of the adapter may be replacing the periodic thread.
    std::unique_lock<std::shared_mutex> hold(mAdapterLock);
    if (mPeriodicThread.joinable()) mPeriodicThread.join();
  }
  if (mChargeAdapter) mChargeAdapter->close();
  if (mLinkClient) {
    if (int result = mLinkClient->close(); result != 0) {
      LogMessage(Warning, "close connection with kqtransform failed:{}.", result);
    }
    mLinkClient.reset();
  }
  mJournal.close();
}

void MainManager::restartChargeAdapter() {
  LogMessage(Info, "recv request to change charge adapter.");
  std::unique_lock<std::shared_mutex> hold(mAdapterLock);
  if (!mChargeAdapter) return;  // not started
  mPeriodicSignal.stop();
  if (mPeriodicThread.joinable()) mPeriodicThread.join();
  mChargeAdapter->close();
  mChargeAdapter->start();
  startPeriodicThread();
}

void MainManager::watchdogLoop() {
  auto nextPass = std::chrono::steady_clock::now() + mConfig.watchdogPeriod;
  for (;;) {
    const WorkerSignal::Wait reason = mWatchdogSignal.waitUntil(nextPass);
    if (reason == WorkerSignal::Wait::Stopped) return;
    // A wake only drains the queue; reconnects keep the fixed rhythm.
    const bool fullPass = reason == WorkerSignal::Wait::TimedOut;
    if (fullPass) nextPass = std::chrono::steady_clock::now() + mConfig.watchdogPeriod;
    watchdogPass(fullPass);
  }
}

void MainManager::watchdogPass(bool reconnect) {
  if (!mLinkClient) return;
  std::unique_lock<std::shared_mutex> link(mLinkLock);
  if (mLinkClient->isOpen()) {
    std::unique_lock<std::shared_mutex> queue(mQueueLock);
    while (auto text = mOutgoing.pop()) sendLinkMessage(*text);
  } else if (reconnect) {
    mLocation = buildLocation(mConfig.localIp());
    mLinkClient->setUrl(mLocation);
    LogMessage(Warning, "connect with kqtranform lost, now reconnect.mLocation:{}", mLocation);
    mLinkClient->connect();
  }
}

void MainManager::periodicLoop() {
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + mConfig.periodicPeriod;
    if (mPeriodicSignal.waitUntil(deadline) == WorkerSignal::Wait::Stopped) return;
    const std::int64_t now = wallTicks();
    if (now - mLastHostPush > kHostPushTicks) {
      mChargeAdapter->poll();
      mLastHostPush = now;
    }
    if (now - mLastConfigFetch > kConfigFetchTicks) {
      mConfig.fetchChargeConfig(*this);
      mLastConfigFetch = now;
    }
  }
}

void MainManager::postLinkMessage(std::string text) {
  std::optional<std::string> dropped;
  {
    std::unique_lock<std::shared_mutex> hold(mQueueLock);
    dropped = mOutgoing.push(std::move(text));
  }
  if (dropped) {
    LogMessage(Warning, "outgoing queue is full, dropped the oldest {} message.",
               OutgoingQueue::isHostReport(*dropped) ? "chhost" : "reply");
  }
  mWatchdogSignal.wake();
}

std::string MainManager::nid() {
  std::shared_lock<std::shared_mutex> hold(mIdentityLock);
  return mNid;
}

std::string MainManager::token() {
  std::shared_lock<std::shared_mutex> hold(mIdentityLock);
  return mToken;
}

std::vector<HostRecord> MainManager::onlineComputers() {
  std::lock_guard<std::mutex> hold(mOnlineLock);
  std::vector<HostRecord> records;
  records.reserve(mOnlineComputers.size());
  for (const auto& entry : mOnlineComputers) records.push_back(entry.second);
  return records;
}

void MainManager::onLinkOpen() {
  {
    std::unique_lock<std::shared_mutex> hold(mLinkLock);
    LogMessage(Info, "connect with kqtransform success.");
  }
  // Whatever waited for the link leaves now rather than at the next pass.
  mWatchdogSignal.wake();
}

void MainManager::onLinkClose() { LogMessage(Info, "disconnect with kqtransform."); }

void MainManager::onLinkFail() { LogMessage(Error, "occur error in connection with kqtransform."); }

void MainManager::onLinkMessage(const std::string& payload) {
  if (payload.empty()) return;
  // A final line feed is not part of the JSON text.
  const std::string text =
      payload.back() == '\n' ? payload.substr(0, payload.size() - 1) : payload;
  try {
    switch (ClassifyLinkMessage(text)) {
      case LinkRoute::Command: onCommandMessage(text); break;
      case LinkRoute::Token: updateNetbarInfo(text); break;
      case LinkRoute::OnOffComputers: applyOnOffComputers(text); break;
      case LinkRoute::None: break;
    }
  } catch (const std::exception&) {
    LogMessage(Error, "parse kqtranform message failed.");
  }
}

void MainManager::updateNetbarInfo(const std::string& text) {
  NetbarIdentity identity;
  if (!ReadNetbarIdentity(text, &identity)) {
    LogMessage(Error, "parse netbar info message failed.");
    return;
  }
  std::unique_lock<std::shared_mutex> hold(mIdentityLock);
  if (identity.nid != mNid) {
    // A new cafe: fetch its charge configuration at the next periodic pass
    // and give the host report a fresh 30 s.
    mLastConfigFetch = 0;
    mLastHostPush = wallTicks();
  }
  mNid = std::move(identity.nid);
  mToken = std::move(identity.token);
  LogMessage(Info, "update netbar info success. nid:{}", mNid);
}

void MainManager::sendLinkMessage(const std::string& text) {
  const int result = mLinkClient ? mLinkClient->sendText(text) : -1;
  const std::string_view logged = std::string_view(text).substr(0, kSentLogLimit);
  if (result == 0) {
    LogMessage(Info, "reply result msg:{}=>okay.", logged);
  } else {
    LogMessage(Error, "reply result msg:{}=>failed. ret:{}", logged, result);
  }
}

void MainManager::onCommandMessage(const std::string&) {}

void MainManager::applyOnOffComputers(const std::string&) {}

void MainManager::fetchChargeConfig() {}
