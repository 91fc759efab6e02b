// One initialised life of the SDK stand-in, from Extend_SDK_Init to
// Extend_SDK_Uninit: an I/O thread that keeps a connection to the billing
// server (connect, hello, reconnect) and carries requests, and a callback
// thread on which every status change and every request outcome is reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/callback_queue.h"
#include "sdk/extend_net.h"
#include "sdk/extend_sdk.h"
#include "sdk/extend_wire.h"

namespace kqextend {

using Clock = std::chrono::steady_clock;

struct SessionConfig {
  std::string accessKey;  // UTF-8; sent in the hello, never logged
  std::string address;
  std::uint16_t port = kExtendServerPort;
  ExtendStatusCallback status = nullptr;
  std::chrono::milliseconds retryInterval{1000};  // pause between connection attempts
  std::chrono::milliseconds attemptLimit{3000};   // connect plus hello
};

// A request with its own copy of the text.
struct SessionRequest {
  std::string text;
  ExtOperationCallback callback = nullptr;
  void* user = nullptr;
  Clock::time_point deadline;
};

class ExtendSession final {
 public:
  // Starts both threads; the first connection attempt follows at once.
  explicit ExtendSession(SessionConfig config);
  // Stops: pending requests end with kExtendNotConnected, queued callbacks
  // still run, and the status callback is not called any more.
  ~ExtendSession();
  ExtendSession(const ExtendSession&) = delete;
  ExtendSession& operator=(const ExtendSession&) = delete;

  // Any thread; returns at once. The callback runs exactly once, on the
  // callback thread: the answer, kExtendTimedOut at the deadline, or
  // kExtendNotConnected when there is no connection or it is lost.
  void submit(SessionRequest request);
  // Any thread; closes the connection for good (no status call, no retry).
  void disconnect();

 private:
  enum class Phase { Idle, Connecting, Greeting, Ready };
  enum class Reported { Nothing, Up, Down };

  void run();
  void takeCommands(bool& stop);
  void accept(SessionRequest request);
  void expire(Clock::time_point now);
  void startAttemptIfDue(Clock::time_point now);
  void onSocket(const PollSet& poll, std::size_t index);
  void onConnectSettled();
  bool readLines();
  void onLine(const std::string& line);
  void onAnswer(const WireMessage& answer);
  void connectionEnded();
  void failAll(std::uint32_t code);
  std::chrono::milliseconds nextWait(Clock::time_point now) const;

  void report(bool connected);
  void deliver(const SessionRequest& request, std::uint32_t code, const std::string* text);

  const SessionConfig mConfig;
  // Cleared when the session stops, so that status reports still queued are
  // dropped: the library forgets the callback.
  std::shared_ptr<std::atomic<bool>> mStatusLive;
  CallbackQueue mCallbacks;
  WakePipe mWake;

  // Handed from API threads to the I/O thread.
  std::mutex mLock;
  std::vector<SessionRequest> mInbox;
  bool mDisconnectRequested = false;
  bool mStopRequested = false;

  // I/O thread only.
  Phase mPhase = Phase::Idle;
  Reported mReported = Reported::Nothing;
  bool mDisconnected = false;
  Fd mSocket;
  LineBuffer mIn;
  std::string mOut;
  std::map<std::uint64_t, SessionRequest> mPending;
  std::uint64_t mNextId = 1;
  Clock::time_point mNextAttempt;
  Clock::time_point mAttemptDeadline;

  std::thread mThread;  // last: starts once everything above exists
};

}  // namespace kqextend
