#include "service/manager/main_manager.h"

#include "common/host.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/platform.h"
#include "service/adapters/charge_adapter.h"
#include "service/adapters/platform_probe.h"
#include "service/cloud/charge_config.h"
#include "service/cloud/cloud_client.h"
#include "service/cloud/cloud_worker.h"
#include "service/control/coalesced_run.h"
#include "service/control/control_server.h"
#include "service/control/peer_allow.h"
#include "service/journal/database_manager.h"
#include "service/link/cafe_identity.h"
#include "service/link/link_session.h"
#include "service/tasks/command_intake.h"
#include "service/tasks/task_context.h"
#include "service/tasks/task_registry.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kHostPushTicks = 30 * kTicksPerSecond;
constexpr std::int64_t kConfigFetchTicks = 600 * kTicksPerSecond;

ManagerConfig ConfigFromSettings() {
  ManagerConfig config;
  config.relayIp = g_relayIp;
  config.relayPort = g_relayPort;
  config.httpPort = static_cast<int>(g_settings.httpPort);
  config.runtimeDir = g_settings.runtimeDir;
  config.sdkAccessKey = g_settings.sdkAccessKey;
  config.odbcDriver = g_settings.odbcDriver;
  config.controlAllow = g_settings.controlAllow;
  config.cloudUrl = g_settings.cloudUrl;
  config.caFile = g_settings.caFile;
  config.commandKeyPrefix = g_settings.commandKeyPrefix;
  return config;
}

}  // namespace

MainManager::MainManager(ManagerConfig config, DatabaseManager& journal, platform::Env& env)
    : mConfig(std::move(config)), mJournal(journal), mEnv(env), mPeriodicSignal(env) {
  if (!mConfig.localIp) mConfig.localIp = GetLocalIpv4;
  if (!mConfig.fetchChargeConfig) mConfig.fetchChargeConfig = [](MainManager& m) { m.fetchChargeConfig(); };
  if (mConfig.chargeConf.empty()) {
    mConfig.chargeConf = platform::ProgramDirectory() / ".." / ".." / "config" / "charge.conf";
  }
  mIdentity = std::make_unique<CafeIdentity>([this] { onNewNid(); });
  mTasks = std::make_unique<TaskRegistry>();
  CloudClientOptions cloud;
  cloud.baseUrl = mConfig.cloudUrl;
  cloud.caFile = mConfig.caFile;
  mCloud = std::make_unique<CloudClient>(std::move(cloud));
  mCloudWorker = std::make_unique<CloudWorker>(mConfig.cloudThreads, mCloud.get());
  mTaskContext = std::make_unique<TaskContext>();
  mTaskContext->journal = &mJournal;
  mTaskContext->registry = mTasks.get();
  mTaskContext->cloud = mCloud.get();
  mTaskContext->cloudWorker = mCloudWorker.get();
  mTaskContext->postLinkMessage = [this](std::string text) { postLinkMessage(std::move(text)); };
  mTaskContext->localIp = [this] { return localIp(); };
  mTaskContext->nid = [this] { return nid(); };
  mTaskContext->token = [this] { return token(); };
  mIntake = std::make_unique<CommandIntake>(*mTaskContext, mConfig.commandKeyPrefix);

  LinkConfig link;
  link.relayIp = mConfig.relayIp;
  link.relayPort = mConfig.relayPort;
  link.localIp = mConfig.localIp;
  link.watchdogPeriod = mConfig.watchdogPeriod;
  link.localIpRetryDelay = mConfig.localIpRetryDelay;
  LinkHandlers handlers;
  handlers.command = [this](const std::string& text) { mIntake->onCommandMessage(text); };
  handlers.token = [this](const std::string& text) { mIdentity->updateNetbarInfo(text); };
  handlers.onOff = [this](const std::string& text) { applyOnOffComputers(text); };
  mLink = std::make_unique<LinkSession>(std::move(link), std::move(handlers), mEnv);

  mAdapterRestart = std::make_unique<CoalescedRun>([this] { restartNow(); });
  ControlOptions control;
  control.address = mConfig.httpAddress;
  if (control.address.empty()) {
    // Nobody else may call: no other host reaches the port at all.
    control.address = mConfig.controlAllow.empty() ? "127.0.0.1" : "0.0.0.0";
  }
  control.port = mConfig.httpPort;
  mControl = std::make_unique<ControlServer>(std::move(control));
  mControlAllow = std::make_unique<PeerAllowList>(mConfig.controlAllow);
  mControl->setPeerCheck([this](const std::string& peer) { return mControlAllow->admit(peer); });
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
  if (!mJournal.start()) {
    LogMessage(Error, "database start failed.");
    return false;
  }
  if (mConfig.commandKeyPrefix.empty()) {
    LogMessage(Warning, "command key prefix is not set: every forwarded command is refused.");
  }
  mLink->connect();
  mLastHostPush = wallTicks();
  AdapterContext adapter;
  adapter.chargeConf = mConfig.chargeConf;
  adapter.runtimeDir = mConfig.runtimeDir;
  adapter.sdkAccessKey = mConfig.sdkAccessKey;
  adapter.odbcDriver = mConfig.odbcDriver;
  adapter.postLinkMessage = [this](std::string text) { postLinkMessage(std::move(text)); };
  adapter.localIp = [this] { return localIp(); };
  adapter.onlineComputers = [this] { return onlineComputers(); };
  adapter.env = &mEnv;
  mChargeAdapter = std::make_unique<ChargeAdapter>(std::move(adapter));
  mChargeAdapter->start();
  mLink->startWatchdog();
  startPeriodicThread();
  addControlRoutes();
  mControl->start();
  return true;
}

void MainManager::addControlRoutes() {
  mControl->addRoute("GET", "/change", [this](const ControlRequest&) {
    restartChargeAdapter();
    return ControlResponse{};
  });
  mControl->addRoute("POST", "/detect", [this](const ControlRequest& request) {
    ControlResponse response;
    response.status = AnswerDetectRequest(request.body, mConfig.odbcDriver);
    return response;
  });
  // The adapter object lives from start to the manager's end; a restart
  // only closes and starts it.
  // Records over their bounds get 400; any other outcome shows only in the log.
  mControl->addRoute("POST", "/chargeCardInfo", [this](const ControlRequest& request) {
    if (mChargeAdapter->putChargeCard(request.body) == ChargeCardResult::Refused) {
      return ControlResponse{400, "", "text/plain"};
    }
    return ControlResponse{};
  });
}

void MainManager::startPeriodicThread() {
  mPeriodicSignal.reset();
  mPeriodicThread = std::thread([this] { periodicLoop(); });
}

void MainManager::stop() {
  mControl->stop();
  mLink->stopWatchdog();
  mPeriodicSignal.stop();
  {
    // A restart of the adapter may be replacing the periodic thread.
    std::unique_lock<std::shared_mutex> hold(mAdapterLock);
    if (mPeriodicThread.joinable()) mPeriodicThread.join();
  }
  if (mChargeAdapter) mChargeAdapter->close();
  // After the SDK has called back for every task, so that each
  // confirmation is in the pool or done: the queued ones are dropped and
  // the running ones cut, whatever the cloud does, while the link queue
  // and the journal are still there for what the tasks do about it.
  mCloudWorker->stop();
  mLink->close();
  mJournal.close();
}

void MainManager::restartChargeAdapter() {
  LogMessage(Info, "recv request to change charge adapter.");
  mAdapterRestart->run();
}

void MainManager::restartNow() {
  std::unique_lock<std::shared_mutex> hold(mAdapterLock);
  if (!mChargeAdapter) return;  // not started
  mPeriodicSignal.stop();
  if (mPeriodicThread.joinable()) mPeriodicThread.join();
  mChargeAdapter->close();
  mChargeAdapter->start();
  startPeriodicThread();
}

void MainManager::periodicLoop() {
  while (mPeriodicSignal.waitFor(mConfig.periodicPeriod) != WorkerSignal::Wait::Stopped) {
    periodicPass();
  }
}

void MainManager::periodicPass() {
  const std::int64_t now = wallTicks();
  if (now - mLastHostPush > kHostPushTicks) {
    mChargeAdapter->poll();
    mLastHostPush = now;
  }
  fetchIfDue(now);
}

void MainManager::fetchIfDue(std::int64_t now) {
  // None can start while the last one runs: the fetch stays due, and the
  // first pass after that one's end starts it (a new nid that came in the
  // meantime included).
  if (now - mLastConfigFetch <= kConfigFetchTicks || mFetchRunning) return;
  // Stamped before the fetch takes the nid: a new nid after this point sets
  // 0 again and is fetched at the next pass; one before it is in this fetch.
  mLastConfigFetch = now;
  mConfig.fetchChargeConfig(*this);
}

void MainManager::onNewNid() {
  // A new cafe: fetch its charge configuration at the next periodic pass and
  // give the host report a fresh 30 s.
  mLastConfigFetch = 0;
  mLastHostPush = wallTicks();
}

void MainManager::postLinkMessage(std::string text) { mLink->postLinkMessage(std::move(text)); }

std::string MainManager::nid() { return mIdentity->nid(); }

std::string MainManager::token() { return mIdentity->token(); }

const std::string& MainManager::localIp() const { return mLink->localIp(); }

int MainManager::httpPort() const { return mControl->port(); }

std::vector<HostRecord> MainManager::onlineComputers() { return mOnlineComputers.snapshot(); }

void MainManager::applyOnOffComputers(const std::string& text) {
  mOnlineComputers.applyOnOffComputers(text);
}

void MainManager::fetchChargeConfig() {
  // The fetch waits for the cloud up to its time-outs: never on this thread,
  // and never two at once.
  if (mFetchRunning.exchange(true)) return;
  mCloudWorker->post(
      [this, nid = nid(), token = token()] {
        FetchChargeConfig(*mCloud, nid, token, mEnv);
        mFetchRunning = false;
      },
      "charge config fetch");
}
