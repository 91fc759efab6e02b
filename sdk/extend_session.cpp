/*
 * Runs one client connection on a thread of its own, which reconnects after failures and matches
 * answers to requests by id. The public calls only leave a request or a flag under mLock and wake
 * that thread; the phase, socket, buffers and pending requests are touched by the thread alone and
 * need no lock. Each turn of run() takes those commands, expires what is overdue, starts an
 * attempt if due, then waits and serves the socket. An attempt passes from Idle through Connecting
 * and Greeting to Ready. Results and status changes are posted to mCallbacks.
 */
#include "sdk/extend_session.h"

#include <algorithm>
#include <utility>

namespace kqextend {

ExtendSession::ExtendSession(SessionConfig config)
    : mConfig(std::move(config)),
      mStatusLive(std::make_shared<std::atomic<bool>>(true)),
      mNextAttempt(Clock::now()) {
  // Started in the body, when the other members are initialised, because run() uses them at once.
  // The first attempt is due immediately.
  mThread = std::thread([this] { run(); });
}

ExtendSession::~ExtendSession() {
  // Status callbacks still queued are silenced first. The flag must be set before the wake-up, and
  // finish() must follow the join, because run() posts its last failures while it ends.
  mStatusLive->store(false);
  {
    std::lock_guard<std::mutex> lock(mLock);
    mStopRequested = true;
  }
  mWake.notify();
  mThread.join();
  mCallbacks.finish();
}

void ExtendSession::submit(SessionRequest request) {
  {
    std::lock_guard<std::mutex> lock(mLock);
    mInbox.push_back(std::move(request));
  }
  // If the thread is not waiting yet, the wake-up stays readable and ends its next wait at once.
  mWake.notify();
}

void ExtendSession::disconnect() {
  {
    std::lock_guard<std::mutex> lock(mLock);
    mDisconnectRequested = true;
  }
  mWake.notify();
}

void ExtendSession::run() {
  for (;;) {
    bool stop = false;
    takeCommands(stop);
    if (stop) break;
    const Clock::time_point now = Clock::now();
    // Runs after takeCommands, so a request accepted with a time-out of 0 already times out in
    // this turn.
    expire(now);
    startAttemptIfDue(now);

    PollSet poll;
    poll.add(mWake.readFd(), true, false);  // index 0
    std::size_t socketIndex = 0;            // 0: no socket to watch
    if (mSocket.valid()) {
      // Write interest only while connecting or with data to send; an idle socket is nearly always
      // writable and would make the loop spin.
      const bool write = mPhase == Phase::Connecting || !mOut.empty();
      socketIndex = poll.add(mSocket.get(), mPhase != Phase::Connecting, write);
    }
    poll.wait(nextWait(Clock::now()));
    if (poll.readable(0)) mWake.drain();
    if (socketIndex != 0) onSocket(poll, socketIndex);
  }
  mSocket.reset();
  failAll(kExtendNotConnected);
}

// Moves what the API threads handed over; requests that came with the stop
// fail like the pending ones.
void ExtendSession::takeCommands(bool& stop) {
  std::vector<SessionRequest> inbox;
  bool disconnect = false;
  {
    std::lock_guard<std::mutex> lock(mLock);
    inbox.swap(mInbox);
    disconnect = mDisconnectRequested;
    stop = mStopRequested;
  }
  // Handled before the inbox, so requests taken in the same turn find the phase Idle and fail.
  // mDisconnected stays set, which rules out further attempts, and no status is reported.
  if (disconnect && !mDisconnected) {
    mDisconnected = true;
    mSocket.reset();
    mPhase = Phase::Idle;
    failAll(kExtendNotConnected);
  }
  for (SessionRequest& request : inbox) {
    if (stop) {
      deliver(request, kExtendNotConnected, nullptr);
    } else {
      accept(std::move(request));
    }
  }
}

void ExtendSession::accept(SessionRequest request) {
  // Requests are not kept for a later connection; outside Ready they fail at once.
  if (mPhase != Phase::Ready) {
    deliver(request, kExtendNotConnected, nullptr);
    return;
  }
  WireMessage message;
  message.op = WireOp::Request;
  message.id = mNextId++;
  message.text = request.text;
  mOut += EncodeWire(message);
  mPending.emplace(message.id, std::move(request));
}

void ExtendSession::expire(Clock::time_point now) {
  for (auto it = mPending.begin(); it != mPending.end();) {
    if (it->second.deadline <= now) {
      deliver(it->second, kExtendTimedOut, nullptr);
      it = mPending.erase(it);
    } else {
      ++it;
    }
  }
  const bool attempting = mPhase == Phase::Connecting || mPhase == Phase::Greeting;
  // One deadline covers both connecting and greeting; it is set when the attempt starts and not
  // renewed in between.
  if (attempting && mAttemptDeadline <= now) connectionEnded();
}

void ExtendSession::startAttemptIfDue(Clock::time_point now) {
  if (mPhase != Phase::Idle || mDisconnected || now < mNextAttempt) return;
  mSocket = StartConnect(mConfig.address, mConfig.port, nullptr);
  if (!mSocket.valid()) {
    connectionEnded();
    return;
  }
  mPhase = Phase::Connecting;
  mAttemptDeadline = now + mConfig.attemptLimit;
}

void ExtendSession::onSocket(const PollSet& poll, std::size_t index) {
  if (mPhase == Phase::Connecting) {
    if (poll.writable(index) || poll.readable(index)) onConnectSettled();
    return;
  }
  if (poll.readable(index) && !readLines()) {
    connectionEnded();
    return;
  }
  // readLines() returns true even when a line ended the connection, so the socket is checked
  // again.
  if (mSocket.valid() && !mOut.empty() && poll.writable(index) &&
      WriteSome(mSocket, mOut) == IoStatus::Closed) {
    connectionEnded();
  }
}

void ExtendSession::onConnectSettled() {
  if (ConnectError(mSocket) != 0) {
    connectionEnded();
    return;
  }
  WireMessage hello;
  hello.op = WireOp::Hello;
  hello.key = mConfig.accessKey;
  // Assigned, not appended: the hello must be the first thing sent. Requests cannot slip in before
  // the welcome, since accept() refuses them until Ready.
  mOut = EncodeWire(hello);
  mPhase = Phase::Greeting;
}

// False when the connection is gone or broke the protocol.
bool ExtendSession::readLines() {
  if (ReadSome(mSocket, mIn.input()) == IoStatus::Closed) return false;
  // Each line is its own copy, so it survives the mIn.clear() that onLine() can cause through
  // connectionEnded().
  while (std::optional<std::string> line = mIn.nextLine()) {
    onLine(*line);
    if (!mSocket.valid()) return true;  // the line ended the connection already
  }
  return !mIn.overflow();
}

void ExtendSession::onLine(const std::string& line) {
  const std::optional<WireMessage> message = DecodeWire(line);
  if (mPhase == Phase::Greeting) {
    if (message && message->op == WireOp::Welcome) {
      mPhase = Phase::Ready;
      report(true);
    } else {
      connectionEnded();  // refused, or not our server
    }
    return;
  }
  // Once Ready, lines that do not decode or are not answers are skipped and the connection stays
  // up.
  if (message && message->op == WireOp::Answer) onAnswer(*message);
}

void ExtendSession::onAnswer(const WireMessage& answer) {
  const auto it = mPending.find(answer.id);
  if (it == mPending.end()) return;  // already timed out
  if (answer.code != 0) {
    deliver(it->second, answer.code, nullptr);
  } else {
    deliver(it->second, 0, &answer.text);
  }
  mPending.erase(it);
}

// A failed attempt or a lost connection: report it once, fail what waits,
// try again after the interval.
void ExtendSession::connectionEnded() {
  mSocket.reset();
  mIn.clear();
  mOut.clear();
  mPhase = Phase::Idle;
  // Counted from the end of the attempt, not its start, so a slow failure is still followed by the
  // full interval.
  mNextAttempt = Clock::now() + mConfig.retryInterval;
  failAll(kExtendNotConnected);
  if (mReported != Reported::Down) report(false);
}

void ExtendSession::failAll(std::uint32_t code) {
  for (auto& entry : mPending) deliver(entry.second, code, nullptr);
  mPending.clear();
}

std::chrono::milliseconds ExtendSession::nextWait(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& entry : mPending) next = std::min(next, entry.second.deadline);
  if (mPhase == Phase::Idle && !mDisconnected) next = std::min(next, mNextAttempt);
  if (mPhase == Phase::Connecting || mPhase == Phase::Greeting) {
    next = std::min(next, mAttemptDeadline);
  }
  // Nothing is due, so only the socket or a wake-up needs to end the wait.
  if (next == Clock::time_point::max()) return std::chrono::milliseconds(-1);
  if (next <= now) return std::chrono::milliseconds(0);
  // Rounded up, so that the loop does not spin through the last fraction.
  return std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
         std::chrono::milliseconds(1);
}

void ExtendSession::report(bool connected) {
  mReported = connected ? Reported::Up : Reported::Down;
  const ExtendStatusCallback status = mConfig.status;
  if (status == nullptr) return;
  // The flag is shared with the callback and tested when it runs, so a change posted before the
  // destructor began is still dropped.
  mCallbacks.post([live = mStatusLive, status, connected] {
    if (live->load()) status(connected);
  });
}

void ExtendSession::deliver(const SessionRequest& request, std::uint32_t code,
                            const std::string* text) {
  const ExtOperationCallback callback = request.callback;
  void* const user = request.user;
  if (text == nullptr) {
    mCallbacks.post([callback, user, code] { callback(code, nullptr, user); });
  } else {
    // The text is copied because the decoded answer is gone by the time the callback runs; the
    // pointer passed on is good only during that call.
    mCallbacks.post([callback, user, code, copy = *text] { callback(code, copy.c_str(), user); });
  }
}

}  // namespace kqextend
