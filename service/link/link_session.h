// The link to the relay service as the service keeps it: the WebSocket
// client with its URL, the outgoing queue through which every message
// leaves, the watchdog that reconnects while the link is down and drains the
// queue while it is up, and the routing of incoming messages to handlers
// that the owner hands down. A relay that leaves a ping unanswered while
// the connection stays up is cut (one Warning), and the watchdog reconnects
// as after any other loss.
//
// A text leaves the queue only once the connection has taken it. A failed
// send keeps it first, whatever the link state reads, and the next pass (the
// one after the reconnect if the connection is gone) sends it in order; a
// text the connection refuses for itself is dropped after kMaxFailedSends
// passes. The connection is handed only a bounded window (see
// NetWebSocketClient::kSendWindow); the drain goes on when it has written
// that out or at the next pass, so a cut loses at most that window.
//
// Threads: findLocalIp, connect, startWatchdog, stopWatchdog and close run
// on the owner's thread (start and stop), in that order. postLinkMessage may
// be called from any thread. The link callbacks run on the client's I/O
// thread; the watchdog has a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/worker_signal.h"
#include "common/metrics.h"
#include "common/settings.h"
#include "service/link/link_outbox.h"
#include "service/link/net_websocket_client.h"
#include "service/link/outgoing_queue.h"

namespace platform {
class Env;
}

struct LinkConfig {
  static constexpr std::chrono::milliseconds kWatchdogPeriod{2000};
  static constexpr std::chrono::milliseconds kLocalIpRetryDelay{2000};

  std::uint32_t relayIp = 0;  // network byte order; 0: no link
  std::int32_t relayPort = kDefaultRelayPort;
  std::function<std::string()> localIp;  // the local wired address, or empty
  std::chrono::milliseconds watchdogPeriod = kWatchdogPeriod;
  std::chrono::milliseconds localIpRetryDelay = kLocalIpRetryDelay;
  std::size_t queueLimit = OutgoingQueue::kDefaultLimit;
  NetWebSocketKeepAlive keepAlive;  // pings that tell a silent relay
  // Test seam, empty in the service: called before each send; a non-zero
  // result fails that send with this number, nothing sent, while the link
  // stays open.
  std::function<int(const std::string& text)> sendFault;
  // Counts the watchdog's reconnect attempts; empty: not counted.
  Metrics::Counter reconnects;
};

// What the link shows of itself at one moment.
struct LinkStatus {
  bool configured = false;  // a relay address is set
  bool open = false;
  // When the link last opened or closed; nothing while it never opened.
  std::optional<std::chrono::system_clock::time_point> since;
  std::uint64_t reconnects = 0;  // the watchdog's attempts since start
  std::size_t queued = 0;
  std::chrono::seconds oldestQueued{0};  // how long the next text has waited
};

// Where routed messages go; each gets the whole message text and runs on the
// link I/O thread. An exception it throws is logged and drops the message.
struct LinkHandlers {
  std::function<void(const std::string&)> command;  // forwarded commands
  std::function<void(const std::string&)> token;    // the cafe identity
  std::function<void(const std::string&)> onOff;    // on/off computer lists
};

class LinkSession final : public LinkOutbox {
 public:
  // Failed passes after which a text that the connection refuses for itself
  // is dropped, so that it cannot hold up the queue for good.
  static constexpr int kMaxFailedSends = 3;

  LinkSession(LinkConfig config, LinkHandlers handlers, platform::Env& env);
  // Stops the watchdog and closes the link if the owner has not.
  ~LinkSession();
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  // Looks the local address up, once more after localIpRetryDelay when there
  // is none, and keeps it for connect; returns it (empty when still none, and
  // always without a relay). Apart from connect so that the owner can hand
  // the address on before the link's thread exists.
  std::string findLocalIp();
  // Builds the URL with the address findLocalIp kept (none before it), then
  // the client, and makes the first attempt. Nothing when no relay is
  // configured.
  void connect();
  void startWatchdog();
  void stopWatchdog();
  // Closes the link and deletes the client (waiting for its I/O thread); a
  // failed close is logged. After stopWatchdog.
  void close();

  // Queues a complete outgoing text; any thread. The watchdog sends it in
  // queue order as soon as the link is open.
  void postLinkMessage(std::string text) override;

  // A snapshot of the link's state and queue; any thread (it takes the
  // queue lock for a moment).
  LinkStatus status();

  // Link callbacks, on the client's I/O thread.
  void onLinkOpen();
  void onLinkClose();
  void onLinkFail();
  void onLinkMessage(const std::string& payload);
  // The connection has room again after a send found its window full.
  void onLinkWritable();
  // The relay answered no ping in time; the connection is being cut.
  void onLinkUnanswered();

 private:
  enum class Drain { Emptied, WindowFull, Failed };

  std::string buildLocation(const std::string& localIp) const;
  void noteState(bool open);
  void watchdogLoop();
  void watchdogPass(bool fullPass);
  Drain drainQueue();
  // Watchdog thread, after each drain: logs a connection that took nothing
  // for a whole period, and when it takes texts again.
  void noteWindow(bool fullPass, Drain drain);
  // Sends one text and logs the result; watchdog thread, both locks held.
  int sendLinkMessage(const std::string& text);

  const LinkConfig mConfig;
  const LinkHandlers mHandlers;
  platform::Env& mEnv;

  // Written before any thread exists: the address by findLocalIp, the URL by
  // connect; the URL later only by the watchdog.
  std::string mLocalIp;
  std::string mLocation;  // guarded by mLinkLock after connect
  std::unique_ptr<NetWebSocketClient> mLinkClient;

  // Watchdog thread: the link lock, then the queue lock inside it.
  std::shared_mutex mLinkLock;
  std::shared_mutex mQueueLock;
  OutgoingQueue mOutgoing;  // guarded by mQueueLock

  // Whether the connection wrote out since the last full pass: set by the
  // writable callback, taken by the watchdog, which alone uses the other two.
  std::atomic<bool> mWindowRelieved{false};
  bool mWindowFullAtLastPass = false;
  bool mStallLogged = false;

  // The state as the callbacks last reported it, for status().
  std::mutex mStateLock;
  bool mOpen = false;
  std::optional<std::chrono::system_clock::time_point> mStateSince;
  std::atomic<std::uint64_t> mReconnects{0};

  WorkerSignal mWatchdogSignal;
  std::thread mWatchdogThread;
};
