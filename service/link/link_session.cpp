#include "service/link/link_session.h"

#include <mutex>

#include "common/logger.h"
#include "platform/platform.h"
#include "service/link/envelope.h"
#include "service/link/link_router.h"
#include "service/link/net_websocket_client.h"

LinkSession::LinkSession(LinkConfig config, LinkHandlers handlers, platform::Env& env)
    : mConfig(std::move(config)), mHandlers(std::move(handlers)), mEnv(env),
      mOutgoing(mConfig.queueLimit) {}

LinkSession::~LinkSession() {
  stopWatchdog();
  close();
}

std::string LinkSession::buildLocation(const std::string& localIp) const {
  return fmt::format("ws://{}:{}/async_app?app_id={}&ip={}", platform::FormatIpv4(mConfig.relayIp),
                     mConfig.relayPort, kApplicationId, localIp);
}

void LinkSession::connect() {
  if (mConfig.relayIp == 0) return;
  mLocalIp = mConfig.localIp ? mConfig.localIp() : std::string();
  if (mLocalIp.empty()) {
    mEnv.sleepFor(mConfig.localIpRetryDelay);
    mLocalIp = mConfig.localIp ? mConfig.localIp() : std::string();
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

void LinkSession::startWatchdog() {
  mWatchdogSignal.reset();
  mWatchdogThread = std::thread([this] { watchdogLoop(); });
}

void LinkSession::stopWatchdog() {
  mWatchdogSignal.stop();
  if (mWatchdogThread.joinable()) mWatchdogThread.join();
}

void LinkSession::close() {
  if (!mLinkClient) return;
  if (int result = mLinkClient->close(); result != 0) {
    LogMessage(Warning, "close connection with kqtransform failed:{}.", result);
  }
  mLinkClient.reset();
}

void LinkSession::watchdogLoop() {
  auto nextPass = mEnv.monotonicNow() + mConfig.watchdogPeriod;
  for (;;) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), nextPass - mEnv.monotonicNow());
    const WorkerSignal::Wait reason = mWatchdogSignal.waitFor(left);
    if (reason == WorkerSignal::Wait::Stopped) return;
    // A wake only drains the queue; reconnects keep the fixed rhythm.
    const bool fullPass = reason == WorkerSignal::Wait::TimedOut;
    if (fullPass) nextPass = mEnv.monotonicNow() + mConfig.watchdogPeriod;
    watchdogPass(fullPass);
  }
}

void LinkSession::watchdogPass(bool reconnect) {
  if (!mLinkClient) return;
  std::unique_lock<std::shared_mutex> link(mLinkLock);
  if (mLinkClient->isOpen()) {
    drainQueue();
  } else if (reconnect) {
    mLocation = buildLocation(mConfig.localIp ? mConfig.localIp() : std::string());
    mLinkClient->setUrl(mLocation);
    LogMessage(Warning, "connect with kqtranform lost, now reconnect.mLocation:{}", mLocation);
    mLinkClient->connect();
  }
}

void LinkSession::drainQueue() {
  std::unique_lock<std::shared_mutex> queue(mQueueLock);
  while (auto text = mOutgoing.pop()) {
    if (sendLinkMessage(*text) == 0) continue;
    // The link went down under the drain: this text never reached a
    // connection, so it and the rest wait, in order, for the reconnect.
    if (!mLinkClient->isOpen()) {
      mOutgoing.pushFront(std::move(*text));
      return;
    }
  }
}

int LinkSession::sendLinkMessage(const std::string& text) {
  const int result = mLinkClient->sendText(text);
  if (result == 0) {
    LogMessage(Info, "reply result msg:{}=>okay.", SentLogCut(text));
  } else {
    LogMessage(Error, "reply result msg:{}=>failed. ret:{}", SentLogCut(text), result);
  }
  return result;
}

void LinkSession::postLinkMessage(std::string text) {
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

void LinkSession::onLinkOpen() {
  {
    std::unique_lock<std::shared_mutex> hold(mLinkLock);
    LogMessage(Info, "connect with kqtransform success.");
  }
  // Whatever waited for the link leaves now rather than at the next pass.
  mWatchdogSignal.wake();
}

void LinkSession::onLinkClose() { LogMessage(Info, "disconnect with kqtransform."); }

void LinkSession::onLinkFail() { LogMessage(Error, "occur error in connection with kqtransform."); }

void LinkSession::onLinkMessage(const std::string& payload) {
  if (payload.empty()) return;
  // A final line feed is not part of the JSON text.
  const std::string text =
      payload.back() == '\n' ? payload.substr(0, payload.size() - 1) : payload;
  const std::function<void(const std::string&)>* handler = nullptr;
  try {
    switch (ClassifyLinkMessage(text)) {
      case LinkRoute::Command: handler = &mHandlers.command; break;
      case LinkRoute::Token: handler = &mHandlers.token; break;
      case LinkRoute::OnOffComputers: handler = &mHandlers.onOff; break;
      case LinkRoute::None: break;
    }
    if (handler != nullptr && *handler) (*handler)(text);
  } catch (const std::exception&) {
    LogMessage(Error, "parse kqtranform message failed.");
  }
}
