#include "service/manager/main_manager.h"

#include "common/host.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/env.h"
#include "platform/program.h"
#include "platform/version.h"
#include "service/adapters/charge_adapter.h"
#include "service/adapters/extend_billing_sdk.h"
#include "service/adapters/platform_probe.h"
#include "service/cloud/charge_config.h"
#include "service/cloud/cloud_client.h"
#include "service/cloud/cloud_worker.h"
#include "service/control/control_server.h"
#include "service/control/order_routes.h"
#include "service/control/dashboard_routes.h"
#include "service/control/peer_allow.h"
#include "service/journal/database_manager.h"
#include "service/link/cafe_identity.h"
#include "service/manager/adapter_slot.h"
#include "service/manager/command_pipeline.h"
#include "service/tasks/task_context.h"

namespace {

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
  config.reconfirmMinutes = g_settings.reconfirmMinutes;
  config.configLoaded = g_configFile.loaded;
  config.configError = g_configFile.error;
  return config;
}

}  // namespace

MainManager::MainManager(ManagerConfig config, DatabaseManager& journal, platform::Env& env)
    : mConfig(std::move(config)), mJournal(journal), mEnv(env), mMetrics(env) {
  if (!mConfig.localIp) mConfig.localIp = GetLocalIpv4;
  if (!mConfig.fetchChargeConfig) mConfig.fetchChargeConfig = [](MainManager& m) { m.fetchChargeConfig(); };
  if (mConfig.chargeConf.empty()) {
    mConfig.chargeConf = platform::ProgramDirectory() / ".." / ".." / "config" / "charge.conf";
  }
  PeriodicScheduler::Work periodic;
  periodic.reportHosts = [this] { mAdapter->adapter().poll(); };
  periodic.fetchChargeConfig = [this] { mConfig.fetchChargeConfig(*this); };
  mPeriodic = std::make_unique<PeriodicScheduler>(mConfig.periodicPeriod, std::move(periodic), mEnv);
  mAdapter = std::make_unique<AdapterSlot>(*mPeriodic);
  // A new cafe: fetch its charge configuration at the next periodic pass and
  // give the host report a fresh 30 s.
  mIdentity = std::make_unique<CafeIdentity>([this] { mPeriodic->onNewNid(); });
  mBillingSdk = std::make_unique<ExtendBillingSdk>(mMetrics.billingDuration());
  CloudClientOptions cloud;
  cloud.baseUrl = mConfig.cloudUrl;
  cloud.caFile = mConfig.caFile;
  cloud.requestDuration = mMetrics.cloudDuration();
  mCloud = std::make_unique<CloudClient>(std::move(cloud));
  mCloudWorker = std::make_unique<CloudWorker>(mConfig.cloudThreads, mCloud.get());
  wireLink();
  wireCommands();
  wireControl();
  mMetrics.watch({mLink.get(), mIdentity.get(), mAdapter.get(), &mJournal, &mCommands->tasks()});
}

MainManager::~MainManager() {
  // The late confirmations' thread posts to the cloud worker, which ends
  // before them.
  mCommands->stop();
}

MainManager& MainManager::instance() {
  static MainManager manager(ConfigFromSettings(), DatabaseManager::instance(),
                             *platform::Env::Default());
  return manager;
}

void MainManager::wireLink() {
  LinkConfig link;
  link.relayIp = mConfig.relayIp;
  link.relayPort = mConfig.relayPort;
  link.localIp = mConfig.localIp;
  link.watchdogPeriod = mConfig.watchdogPeriod;
  link.localIpRetryDelay = mConfig.localIpRetryDelay;
  link.reconnects = mMetrics.reconnects();
  // The intake is built next; no message arrives before start.
  LinkHandlers handlers;
  handlers.command = [this](const std::string& text) { mCommands->onCommandMessage(text); };
  handlers.token = [this](const std::string& text) { mIdentity->updateNetbarInfo(text); };
  handlers.onOff = [this](const std::string& text) {
    mAdapter->onlineComputers().applyOnOffComputers(text);
  };
  mLink = std::make_unique<LinkSession>(std::move(link), std::move(handlers), mEnv);
}

void MainManager::wireCommands() {
  TaskContext parts;
  parts.journal = &mJournal;
  parts.cloud = mCloud.get();
  parts.cloudWorker = mCloudWorker.get();
  parts.outbox = mLink.get();
  parts.identity = mIdentity.get();
  parts.sdk = mBillingSdk.get();
  parts.chargeConfigFlags = &g_chargeConfigFlags;
  parts.commands = mMetrics.commands();
  parts.history = &mMetrics.history();
  parts.env = &mEnv;
  mCommands = std::make_unique<CommandPipeline>(
      std::move(parts), mConfig.commandKeyPrefix, std::chrono::minutes(mConfig.reconfirmMinutes),
      mEnv);
}

void MainManager::wireControl() {
  ControlOptions control;
  control.address = mConfig.httpAddress;
  if (control.address.empty()) {
    // Nobody else may call: no other host reaches the port at all.
    control.address = mConfig.controlAllow.empty() ? "127.0.0.1" : "0.0.0.0";
  }
  control.port = mConfig.httpPort;
  mControl = std::make_unique<ControlServer>(std::move(control));
  auto allow = std::make_shared<const PeerAllowList>(mConfig.controlAllow, &mEnv);
  mControl->setPeerCheck([allow](const std::string& peer) { return allow->admit(peer); });
}

AdapterContext MainManager::adapterContext(const std::string& localIp) {
  AdapterContext adapter;
  adapter.chargeConf = mConfig.chargeConf;
  adapter.runtimeDir = mConfig.runtimeDir;
  adapter.sdkAccessKey = mConfig.sdkAccessKey;
  adapter.odbcDriver = mConfig.odbcDriver;
  adapter.outbox = mLink.get();
  adapter.onlineComputers = &mAdapter->onlineComputers();
  adapter.localIp = localIp;
  adapter.env = &mEnv;
  adapter.billingSdk = mBillingSdk.get();
  adapter.billingRequestDuration = mMetrics.billingDuration();
  return adapter;
}

bool MainManager::start() {
  mMetrics.markStart(platform::GetFileVersionText(platform::ProgramFile()));
  mMetrics.markConfig({mConfig.configLoaded, mConfig.configError});
  if (!mJournal.start()) {
    LogMessage(Error, "database start failed.");
    return false;
  }
  if (mConfig.commandKeyPrefix.empty()) {
    LogMessage(Warning, "command key prefix is not set: every forwarded command is refused.");
  }
  // Handed to the tasks before the link's thread can bring a command.
  const std::string localIp = mLink->findLocalIp();
  mCommands->setLocalIp(localIp);
  mLink->connect();
  mPeriodic->restartHostReportClock();
  mAdapter->start(adapterContext(localIp));
  mLink->startWatchdog();
  mPeriodic->start();
  mCommands->start();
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
  AddStatusRoutes(*mControl, [this] { return status(); }, mMetrics.registry());
  AddOrderRoutes(*mControl, mJournal, *mCommands);
  AddDashboardRoutes(*mControl);
  // Refused records (not UTF-8, over their bounds) get 400; any other
  // outcome shows only in the log.
  mControl->addRoute("POST", "/chargeCardInfo", [this](const ControlRequest& request) {
    if (mAdapter->adapter().putChargeCard(request.body) == ChargeCardResult::Refused) {
      return ControlResponse{400, "", "text/plain"};
    }
    return ControlResponse{};
  });
}

void MainManager::stop() {
  mControl->stop();
  mLink->stopWatchdog();
  mAdapter->stop();
  // Before the cloud worker, which then abandons the attempts it was given.
  mCommands->stop();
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
  mAdapter->restart();
}

void MainManager::fetchChargeConfig() {
  // The fetch waits for the cloud up to its time-outs: never on this thread,
  // and never two at once.
  if (!mPeriodic->tryBeginFetch()) return;
  mCloudWorker->post(
      [this, nid = mIdentity->nid(), token = mIdentity->token()] {
        const bool ok = FetchChargeConfig(*mCloud, nid, token, mEnv, &g_chargeConfigFlags);
        mMetrics.fetches().note(mEnv.wallNow(), ok);
        mPeriodic->endFetch();
      },
      "charge config fetch");
}

LinkOutbox& MainManager::outbox() { return *mLink; }

const CafeIdentityReader& MainManager::identity() const { return *mIdentity; }
