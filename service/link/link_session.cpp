#include "service/link/link_session.h"

#include <algorithm>
#include <mutex>

#include "common/logger.h"
#include "platform/env.h"
#include "platform/net.h"
#include "service/link/envelope.h"
#include "service/link/link_router.h"
#include "service/link/net_websocket_client.h"

LinkSession::LinkSession(LinkConfig config, LinkHandlers handlers, platform::Env& env)
    : mConfig(std::move(config)), mHandlers(std::move(handlers)), mEnv(env),
      mOutgoing(mConfig.queueLimit), mWatchdogSignal(env) {}

// The order matters: the watchdog thread uses the client, so it is joined before the client goes.
// Both steps have nothing left to do when the owner has taken them already.
LinkSession::~LinkSession() {
  stopWatchdog();
  close();
}

std::string LinkSession::buildLocation(const std::string& localIp) const {
  return fmt::format("ws://{}:{}/async_app?app_id={}&ip={}", platform::FormatIpv4(mConfig.relayIp),
                     mConfig.relayPort, kApplicationId, localIp);
}

std::string LinkSession::findLocalIp() {
  if (mConfig.relayIp == 0) return mLocalIp;
  mLocalIp = mConfig.localIp ? mConfig.localIp() : std::string();
  if (mLocalIp.empty()) {
    mEnv.sleepFor(mConfig.localIpRetryDelay);
    mLocalIp = mConfig.localIp ? mConfig.localIp() : std::string();
  }
  return mLocalIp;
}

void LinkSession::connect() {
  if (mConfig.relayIp == 0) return;
  mLocation = buildLocation(mLocalIp);
  LogMessage(Info, "try to connect kqtransform:{}.", mLocation);
  NetWebSocketCallbacks callbacks;
  // The callbacks hold a bare this, so the client must not outlive the session.
  callbacks.open = [this](NetWebSocketClient&) { onLinkOpen(); };
  callbacks.close = [this](NetWebSocketClient&) { onLinkClose(); };
  callbacks.fail = [this](NetWebSocketClient&) { onLinkFail(); };
  callbacks.message = [this](NetWebSocketClient&, const std::string& payload, int) {
    onLinkMessage(payload);
  };
  callbacks.writable = [this](NetWebSocketClient&) { onLinkWritable(); };
  callbacks.unanswered = [this](NetWebSocketClient&) { onLinkUnanswered(); };
  mLinkClient = std::make_unique<NetWebSocketClient>(mLocation, std::move(callbacks), mConfig.keepAlive);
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
  // With a period of 2000 ms and a timed pass at 4000, a wake at 4500 drains the queue and the
  // wait still ends at 6000, so frequent posts cannot postpone a reconnect.
  auto nextPass = mEnv.monotonicNow() + mConfig.watchdogPeriod;
  for (;;) {
    const WorkerSignal::Wait reason = mWatchdogSignal.waitUntil(nextPass);
    if (reason == WorkerSignal::Wait::Stopped) return;
    // A wake only drains the queue; reconnects keep the fixed rhythm.
    const bool fullPass = reason == WorkerSignal::Wait::TimedOut;
    if (fullPass) nextPass = mEnv.monotonicNow() + mConfig.watchdogPeriod;
    watchdogPass(fullPass);
  }
}

void LinkSession::watchdogPass(bool fullPass) {
  if (!mLinkClient) return;
  std::unique_lock<std::shared_mutex> link(mLinkLock);
  if (mLinkClient->isOpen()) {
    noteWindow(fullPass, drainQueue());
    return;
  }
  mWindowFullAtLastPass = false;
  mStallLogged = false;
  if (!fullPass) return;
  // Looked up afresh because the address may have changed since the last attempt; an empty one
  // still gives a URL, ending in "ip=".
  mLocation = buildLocation(mConfig.localIp ? mConfig.localIp() : std::string());
  mLinkClient->setUrl(mLocation);
  LogMessage(Warning, "connect with kqtranform lost, now reconnect.mLocation:{}", mLocation);
  ++mReconnects;
  mConfig.reconnects.add();
  // The result is dropped: while the link stays down, the next timed pass comes here again.
  mLinkClient->connect();
}

// The queue lock is held across the sends because text points into the queue: a post to a full
// queue could otherwise drop that very entry while it is being sent.
LinkSession::Drain LinkSession::drainQueue() {
  std::unique_lock<std::shared_mutex> queue(mQueueLock);
  while (const std::string* text = mOutgoing.front()) {
    const int result = sendLinkMessage(*text);
    if (result == 0) {
      mOutgoing.pop();
      continue;
    }
    // The rest waits for the writable callback or the next pass.
    if (result == NetWebSocketClient::kWindowFull) return Drain::WindowFull;
    // The text stays first, whatever the link state reads now: the next
    // pass sends it, after the reconnect when the connection is gone.
    if (NetWebSocketClient::isLinkFailure(result) || mOutgoing.noteFrontFailed() < kMaxFailedSends) {
      // A link failure returns before noteFrontFailed is called, so outages do not count against
      // the text. With a limit of 3, the first two refusals end the pass here and the third falls
      // through to the drop.
      return Drain::Failed;
    }
    LogMessage(Error, "drop link message {} after {} failed sends.", OutgoingQueue::nameOf(*text),
               kMaxFailedSends);
    mOutgoing.pop();
  }
  return Drain::Emptied;
}

// A relay that stops reading while the link stays up is otherwise silent:
// say so when a whole period went by without the connection taking more.
void LinkSession::noteWindow(bool fullPass, Drain drain) {
  const bool full = drain == Drain::WindowFull;
  if (!full && mStallLogged) LogMessage(Info, "send to kqtransform goes on.");
  if (!full) mStallLogged = false;
  if (!fullPass) return;
  // Taken and cleared on each timed pass, so a relief counts for one period only. Timed passes at
  // 2 s and 4 s that both find the window full log a stall at 4 s, unless the writable callback
  // came in between; one such pass alone logs nothing.
  const bool relieved = mWindowRelieved.exchange(false);
  const bool stalled = full && mWindowFullAtLastPass && !relieved;
  mWindowFullAtLastPass = full;
  if (!stalled || mStallLogged) return;
  std::shared_lock<std::shared_mutex> queue(mQueueLock);
  LogMessage(Warning, "send to kqtransform stalled, {} messages wait.", mOutgoing.size());
  mStallLogged = true;
}

// A full window is returned without a log line, since the text simply stays queued; noteWindow
// reports it if it lasts.
int LinkSession::sendLinkMessage(const std::string& text) {
  int result = mConfig.sendFault ? mConfig.sendFault(text) : 0;
  if (result == 0) result = mLinkClient->sendText(text);
  if (result == 0) {
    LogMessage(Info, "reply result msg:{}=>okay.", SentLogCut(text));
  } else if (result != NetWebSocketClient::kWindowFull) {
    LogMessage(Error, "reply result msg:{}=>failed. ret:{}", SentLogCut(text), result);
  }
  return result;
}

void LinkSession::postLinkMessage(std::string text) {
  std::optional<std::string> dropped;
  {
    std::unique_lock<std::shared_mutex> hold(mQueueLock);
    dropped = mOutgoing.push(std::move(text), mEnv.monotonicNow());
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
  noteState(true);
  // Whatever waited for the link leaves now rather than at the next pass.
  mWatchdogSignal.wake();
}

void LinkSession::onLinkWritable() {
  // A pass that was merely woken leaves this flag set for the next timed one.
  mWindowRelieved.store(true);
  mWatchdogSignal.wake();
}

void LinkSession::onLinkUnanswered() {
  LogMessage(Warning, "kqtransform answered no ping within {} ms, cut the connection.",
             mConfig.keepAlive.pongTimeout.count());
}

void LinkSession::onLinkClose() {
  noteState(false);
  LogMessage(Info, "disconnect with kqtransform.");
}

void LinkSession::noteState(bool open) {
  const auto now = mEnv.wallNow();
  std::lock_guard<std::mutex> hold(mStateLock);
  mOpen = open;
  mStateSince = now;
}

// State and queue are read under separate locks, one after the other, so none is nested here and
// the two may be a moment apart.
LinkStatus LinkSession::status() {
  LinkStatus status;
  status.configured = mConfig.relayIp != 0;
  {
    std::lock_guard<std::mutex> hold(mStateLock);
    status.open = mOpen;
    status.since = mStateSince;
  }
  status.reconnects = mReconnects.load();
  std::optional<std::chrono::steady_clock::time_point> oldest;
  {
    std::shared_lock<std::shared_mutex> hold(mQueueLock);
    status.queued = mOutgoing.size();
    oldest = mOutgoing.frontQueuedAt();
  }
  if (oldest) {
    const auto waited = mEnv.monotonicNow() - *oldest;
    status.oldestQueued = std::max(std::chrono::seconds(0),
                                   std::chrono::duration_cast<std::chrono::seconds>(waited));
  }
  return status;
}

// Leaves the recorded state as it is; the watchdog goes by isOpen().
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
    // Called inside the try, so a std::exception from a handler does not reach the client. A route
    // whose handler is unset drops the message without an error.
    if (handler != nullptr && *handler) (*handler)(text);
  } catch (const std::exception&) {
    LogMessage(Error, "parse kqtranform message failed.");
  }
}
