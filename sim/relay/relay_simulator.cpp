// The only file of the simulator that sees websocketpp and asio: they take
// half a minute and most of a gigabyte to compile.
#include "sim/relay/relay_simulator.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace kqsim {
namespace {

using Endpoint = websocketpp::server<websocketpp::config::asio>;
using Handle = websocketpp::connection_hdl;

// The one path that is accepted; onValidate answers a request for another path with 404.
constexpr char kResourcePath[] = "/async_app";
// Applies to opening and closing handshakes alike. Keep it below kStopGrace, or stop() will cut
// off closing handshakes that could still finish.
constexpr long kHandshakeTimeoutMs = 2000;
// Upper bound for one request to the I/O thread; it only stalls if it died.
constexpr auto kCallTimeout = std::chrono::seconds(5);
// Closing handshakes time out after kHandshakeTimeoutMs; this is the backstop.
constexpr auto kStopGrace = std::chrono::seconds(3);

// websocketpp learns the byte order on the first use of _htonll through an
// unguarded function-local static; doing it during static initialisation,
// before any thread starts, keeps two I/O threads from racing on it.
[[maybe_unused]] const std::uint64_t kByteOrderProbe = websocketpp::lib::net::_htonll(1);

// Splits without percent-decoding: "nid=7&token=a=b&x" gives nid "7", token "a=b" and x "". Only
// the first '=' of a pair separates, empty pairs are skipped, and the last of several equal names
// wins.
std::map<std::string, std::string> ParseQuery(const std::string& query) {
  std::map<std::string, std::string> params;
  std::size_t begin = 0;
  while (begin <= query.size()) {
    std::size_t end = query.find('&', begin);
    // The last pair has no '&' after it and runs to the end of the text; begin then becomes size +
    // 1, which ends the loop.
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(begin, end - begin);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      if (equals == std::string::npos) {
        params[pair] = "";
      } else {
        params[pair.substr(0, equals)] = pair.substr(equals + 1);
      }
    }
    begin = end + 1;
  }
  return params;
}

// Without a '?' find returns npos, and substr then gives the whole resource.
std::string PathOf(const std::string& resource) {
  return resource.substr(0, resource.find('?'));
}

// What the I/O thread records and the callers read; guarded by mLock.
class RelayRecords {
 public:
  explicit RelayRecords(const RelayOptions& options)
      : mObserver(options.observer),
        mSendToken(options.sendToken),
        mTokenLineFeed(options.tokenLineFeed),
        mNid(options.nid),
        mToken(options.token) {}

  // Both values change under one lock, so a token message never pairs the old nid with the new
  // token.
  void setToken(const std::string& nid, const std::string& token) {
    std::lock_guard<std::mutex> lock(mLock);
    mNid = nid;
    mToken = token;
  }

  std::string tokenMessage() const {
    std::lock_guard<std::mutex> lock(mLock);
    return BuildTokenMessage(mNid, mToken, mTokenLineFeed);
  }

  // Nothing means a new connection is not greeted. mSendToken is const and needs no lock, while
  // tokenMessage takes the lock for the values that can change.
  std::optional<std::string> greeting() const {
    if (!mSendToken) return std::nullopt;
    return tokenMessage();
  }

  // Returns the connection's position in mConnections. Entries are never removed, so the position
  // stays right for the later closeConnection call, even across restarts: with three recorded so
  // far, the next one gets index 3.
  std::size_t addConnection(RelayConnectionInfo info) {
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mLock);
      index = mConnections.size();
      mConnections.push_back(info);
    }
    mChanged.notify_all();
    // Called after the lock is released: std::mutex is not recursive, so an observer that led back
    // to these records would otherwise block its own thread.
    if (mObserver.onOpen) mObserver.onOpen(info);
    return index;
  }

  // index must come from addConnection. The entry stays in the list and is only marked closed, so
  // connection totals never shrink.
  void closeConnection(std::size_t index, int closeCode) {
    RelayConnectionInfo info;
    {
      std::lock_guard<std::mutex> lock(mLock);
      mConnections[index].open = false;
      mConnections[index].closeCode = closeCode;
      // Copied under the lock so that the observer gets a consistent record without the lock being
      // held.
      info = mConnections[index];
    }
    mChanged.notify_all();
    if (mObserver.onClose) mObserver.onClose(info);
  }

  // Stores first and notifies the observer second, so the message is already in the list when the
  // observer hears of it.
  void addMessage(const std::string& text) {
    append(mMessages, text);
    if (mObserver.onMessage) mObserver.onMessage(text);
  }

  void addPong(const std::string& payload) {
    append(mPongs, payload);
    if (mObserver.onPong) mObserver.onPong(payload);
  }

  void addPing() {
    {
      std::lock_guard<std::mutex> lock(mLock);
      ++mPings;
    }
    mChanged.notify_all();
  }

  std::vector<std::string> messages() const { return copyOf(mMessages); }
  std::vector<std::string> pongs() const { return copyOf(mPongs); }
  std::vector<RelayConnectionInfo> connections() const { return copyOf(mConnections); }

  std::size_t openCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return countOpen();
  }

  // Looks at stored messages from position from onwards, then at new ones as they arrive. A from
  // beyond the end just waits until the list grows that far. match runs on the waiting thread with
  // mLock held, so it must not call back into these records.
  std::optional<std::string> waitForMessage(const std::function<bool(const std::string&)>& match,
                                            std::chrono::milliseconds timeout,
                                            std::size_t from) const {
    std::unique_lock<std::mutex> lock(mLock);
    // Kept across wake-ups so that no message is tested twice: after messages 2 and 3 have failed,
    // the next wake-up starts at 4. This relies on the list only growing.
    std::size_t next = from;
    std::optional<std::string> found;
    mChanged.wait_for(lock, timeout, [&] {
      for (; next < mMessages.size(); ++next) {
        if (match(mMessages[next])) {
          found = mMessages[next];
          return true;
        }
      }
      return false;
    });
    // Still empty after a timeout, so the result of wait_for is not needed.
    return found;
  }

  // Pongs from before the call count too. A test that pings repeatedly needs a different payload
  // each time to know which ping was answered.
  bool waitForPong(const std::string& payload, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, timeout, [&] {
      return std::find(mPongs.begin(), mPongs.end(), payload) != mPongs.end();
    });
  }

  bool waitForPingCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, timeout, [&] { return mPings >= count; });
  }

  // Closed connections stay in the list, so this total only grows and "at least" is the right
  // test.
  bool waitForConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, timeout, [&] { return mConnections.size() >= count; });
  }

  // Waits for exactly count, because the number of open connections can fall as well as rise;
  // waiting for 0 waits until all have ended.
  bool waitForOpenCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, timeout, [&] { return countOpen() == count; });
  }

 private:
  // Notifies after releasing the lock, so a woken waiter does not at once block on it.
  void append(std::vector<std::string>& list, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mLock);
      list.push_back(text);
    }
    mChanged.notify_all();
  }

  // Returns a copy made under the lock, because the I/O thread may grow the original at any moment
  // and move its elements.
  template <typename T>
  std::vector<T> copyOf(const std::vector<T>& list) const {
    std::lock_guard<std::mutex> lock(mLock);
    return list;
  }

  // The caller must hold mLock. It is not taken here because the wait predicates already run with
  // it held.
  std::size_t countOpen() const {
    return static_cast<std::size_t>(
        std::count_if(mConnections.begin(), mConnections.end(),
                      [](const RelayConnectionInfo& info) { return info.open; }));
  }

  // The three const members are set once at construction and are therefore read without the lock.
  const RelayObserver mObserver;
  const bool mSendToken;
  const bool mTokenLineFeed;

  // Mutable, so that const readers can lock and wait.
  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  std::string mNid;
  std::string mToken;
  std::vector<std::string> mMessages;
  std::vector<std::string> mPongs;
  std::size_t mPings = 0;
  std::vector<RelayConnectionInfo> mConnections;
};

// One listening period from start() to stop(): the endpoint and its I/O
// thread. Every use of the endpoint after listen() happens on that thread.
class RelayRun {
 public:
  // Keeps a reference to the records, which must outlive this object; they belong to the simulator
  // and carry on from one run to the next.
  RelayRun(RelayRecords& records, int receiveBuffer) : mRecords(records), mReceiveBuffer(receiveBuffer) {}
  RelayRun(const RelayRun&) = delete;
  RelayRun& operator=(const RelayRun&) = delete;

  // Binds and starts accepting; on success the I/O thread runs.
  bool start(const std::string& address, std::uint16_t port, std::string* why) {
    websocketpp::lib::error_code error;
    asio::error_code netError;
    const asio::ip::address ip = asio::ip::make_address(address, netError);
    if (netError) return fail(why, "bad listen address " + address);
    // From here each step runs only if the ones before it succeeded, so error ends up with the
    // first failure and one check at the end covers them all.
    configure(error);
    if (!error) mEndpoint.listen(asio::ip::tcp::endpoint(ip, port), error);
    // Reads the port back from the socket, because a requested port of 0 lets the system choose
    // one.
    if (!error) mPort = mEndpoint.get_local_endpoint(netError).port();
    if (!error && netError) error = netError;
    if (!error) mEndpoint.start_accept(error);
    if (error) return fail(why, error.message());
    // Fulfilled when the loop ends. std::thread::join cannot time out, so stop() waits on this
    // future first.
    std::promise<void> stopped;
    mStopped = stopped.get_future();
    // Mutable because set_value changes the promise that was moved into the lambda.
    mThread = std::thread([this, stopped = std::move(stopped)]() mutable {
      runLoop();
      stopped.set_value();
    });
    return true;
  }

  std::uint16_t port() const { return mPort; }

  // Runs work on the I/O thread and waits for its answer.
  bool call(std::function<bool(RelayRun&)> work) {
    // Shared with the posted work, which may still run after this function has given up waiting
    // and returned.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> result = answer->get_future();
    asio::post(mEndpoint.get_io_service(),
               [this, work = std::move(work), answer] { answer->set_value(work(*this)); });
    if (result.wait_for(kCallTimeout) != std::future_status::ready) return false;
    return result.get();
  }

  // Call it once, after a successful start(). It returns only when the I/O thread has ended.
  void stop() {
    // Posted because mOpen and the endpoint belong to the I/O thread. With listening stopped and
    // the connections closed, the loop runs out of work and returns by itself.
    asio::post(mEndpoint.get_io_service(), [this] {
      websocketpp::lib::error_code ignored;
      mEndpoint.stop_listening(ignored);
      for (const auto& [handle, index] : mOpen) {
        // Errors are ignored so that one connection that cannot be closed does not keep the others
        // from being told.
        mEndpoint.close(handle, websocketpp::close::status::going_away, "relay stopping", ignored);
      }
    });
    // Normally the loop ends within the 2 second handshake limit. If it is still running after 3
    // seconds it is stopped by force, as the join below would otherwise wait on it.
    if (mStopped.wait_for(kStopGrace) != std::future_status::ready) mEndpoint.stop();
    mThread.join();
  }

  // The operations below run on the I/O thread (through call()).
  bool send(const std::string& text) {
    // Sends go to the newest open connection. When that one closes, the one opened before it
    // becomes current again.
    if (mOpen.empty()) return false;
    websocketpp::lib::error_code error;
    mEndpoint.send(mOpen.back().first, text, websocketpp::frame::opcode::text, error);
    return !error;
  }

  // True only means that the ping was handed to the library; the answer arrives later through the
  // pong handler.
  bool ping(const std::string& payload) {
    if (mOpen.empty()) return false;
    websocketpp::lib::error_code error;
    mEndpoint.ping(mOpen.back().first, payload, error);
    return !error;
  }

  // Only begins the closing handshake. The connection stays in mOpen until onClose runs, so it is
  // still the current one for a while.
  bool close(std::uint16_t code, const std::string& reason) {
    if (mOpen.empty()) return false;
    websocketpp::lib::error_code error;
    mEndpoint.close(mOpen.back().first, code, reason, error);
    return !error;
  }

  // Shutting the socket down makes both ends read end-of-stream, so each
  // side ends the connection without a closing handshake. A connection that
  // does not read would never see it, so it is ended here.
  bool drop() {
    if (mOpen.empty()) return false;
    websocketpp::lib::error_code error;
    Endpoint::connection_ptr connection = mEndpoint.get_con_from_hdl(mOpen.back().first, error);
    if (error) return false;
    asio::error_code netError;
    connection->get_socket().shutdown(asio::ip::tcp::socket::shutdown_both, netError);
    const auto paused = std::find(mPaused.begin(), mPaused.end(), connection);
    if (paused != mPaused.end()) {
      // Taken out before terminate, since ending the connection leads to onClose, which changes
      // mPaused as well. The local pointer keeps the connection alive meanwhile.
      mPaused.erase(paused);
      connection->terminate(websocketpp::error::make_error_code(websocketpp::error::general));
    }
    return !netError;
  }

  // While paused, the connection's incoming messages, pings and close frames go unseen; sending to
  // it is still possible.
  bool pause() {
    if (mOpen.empty()) return false;
    websocketpp::lib::error_code error;
    Endpoint::connection_ptr connection = mEndpoint.get_con_from_hdl(mOpen.back().first, error);
    // pause_reading returns an error code, which is true when it failed.
    if (error || connection->pause_reading()) return false;
    // Without a pending read nothing else keeps the connection.
    mPaused.push_back(connection);
    return true;
  }

  bool resume() {
    if (mOpen.empty()) return false;
    websocketpp::lib::error_code error;
    Endpoint::connection_ptr connection = mEndpoint.get_con_from_hdl(mOpen.back().first, error);
    if (error || connection->resume_reading()) return false;
    // Removes every matching entry, because pausing twice stores the connection twice.
    mPaused.erase(std::remove(mPaused.begin(), mPaused.end(), connection), mPaused.end());
    return true;
  }

 private:
  // Lets a failing step store its reason and return false in one statement; why may be null.
  static bool fail(std::string* why, const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  }

  // Must finish before listen(), which needs the initialised asio transport and the pre-bind
  // handler. On failure error is set and the handlers are not installed.
  void configure(websocketpp::lib::error_code& error) {
    // Silences the library's own logging before any other call on the endpoint can write to it.
    mEndpoint.clear_access_channels(websocketpp::log::alevel::all);
    mEndpoint.clear_error_channels(websocketpp::log::elevel::all);
    mEndpoint.init_asio(error);
    if (error) return;
    // Lets a restart bind the same port while connections of the previous run still linger in the
    // system.
    mEndpoint.set_reuse_addr(true);
    // Zero or less keeps the system's default buffer.
    if (mReceiveBuffer > 0) {
      // Set before listening, so accepted connections inherit it and the
      // window they offer is sized by it.
      mEndpoint.set_tcp_pre_bind_handler([size = mReceiveBuffer](const auto& acceptor) {
        asio::error_code netError;
        acceptor->set_option(asio::socket_base::receive_buffer_size(size), netError);
        return netError;
      });
    }
    mEndpoint.set_open_handshake_timeout(kHandshakeTimeoutMs);
    mEndpoint.set_close_handshake_timeout(kHandshakeTimeoutMs);
    // The handlers run on the I/O thread in the order validate, open, then messages, pings and
    // pongs, then close. A connection refused by validate never reaches onOpen.
    mEndpoint.set_validate_handler([this](Handle handle) { return onValidate(handle); });
    mEndpoint.set_open_handler([this](Handle handle) { onOpen(handle); });
    mEndpoint.set_close_handler([this](Handle handle) { onClose(handle); });
    mEndpoint.set_message_handler(
        [this](Handle, Endpoint::message_ptr message) { mRecords.addMessage(message->get_payload()); });
    mEndpoint.set_pong_handler(
        [this](Handle, const std::string& payload) { mRecords.addPong(payload); });
    // Answered with a pong, as the library does by default.
    mEndpoint.set_ping_handler([this](Handle, const std::string&) {
      mRecords.addPing();
      return true;
    });
  }

  // run() returns normally when no work is left or the endpoint was stopped, and that ends the
  // thread. After an exception the loop enters run() again, which goes on with the handlers still
  // queued.
  void runLoop() {
    for (;;) {
      try {
        mEndpoint.run();
        return;
      } catch (const std::exception& error) {
        // An observer threw; keep serving.
        std::fprintf(stderr, "relay simulator: %s\n", error.what());
      }
    }
  }

  // Only the part before '?' is compared: "/async_app?nid=7" is accepted, "/async_app/" is not.
  bool onValidate(Handle handle) {
    Endpoint::connection_ptr connection = mEndpoint.get_con_from_hdl(handle);
    if (PathOf(connection->get_resource()) == kResourcePath) return true;
    connection->set_status(websocketpp::http::status_code::not_found);
    return false;
  }

  void onOpen(Handle handle) {
    Endpoint::connection_ptr connection = mEndpoint.get_con_from_hdl(handle);
    RelayConnectionInfo info;
    info.query = connection->get_uri()->get_query();
    info.params = ParseQuery(info.query);
    // Sent before the connection is recorded, so the token precedes any text a caller sends once
    // it has seen the connection.
    if (std::optional<std::string> token = mRecords.greeting()) {
      connection->send(*token, websocketpp::frame::opcode::text);
    }
    // addConnection wakes waiting callers before the entry is in mOpen. That is harmless to them,
    // since their requests are posted to this same thread and run after this handler.
    mOpen.emplace_back(handle, mRecords.addConnection(std::move(info)));
  }

  void onClose(Handle handle) {
    // Handles are weak pointers and have no equality operator. Two refer to the same connection
    // when neither is ordered before the other.
    const auto same = [&](const auto& entry) {
      return !entry.first.owner_before(handle) && !handle.owner_before(entry.first);
    };
    const auto entry = std::find_if(mOpen.begin(), mOpen.end(), same);
    // Connections that never reached onOpen have no entry and nothing to record.
    if (entry == mOpen.end()) return;
    // Read before the erase, which invalidates the iterator.
    const std::size_t index = entry->second;
    mOpen.erase(entry);
    Endpoint::connection_ptr connection = mEndpoint.get_con_from_hdl(handle);
    mPaused.erase(std::remove(mPaused.begin(), mPaused.end(), connection), mPaused.end());
    // Comes last, so that a caller woken by the change finds the connection already gone from
    // mOpen. The recorded code is the one from the remote side, not the one given to close().
    mRecords.closeConnection(index, connection->get_remote_close_code());
  }

  RelayRecords& mRecords;
  const int mReceiveBuffer;
  Endpoint mEndpoint;
  std::uint16_t mPort = 0;
  std::thread mThread;
  std::future<void> mStopped;
  // I/O thread only: open connections in order of opening, with their
  // index in the records. The last one is the current connection.
  std::vector<std::pair<Handle, std::size_t>> mOpen;
  // I/O thread only: connections told to stop reading, held until they end.
  std::vector<Endpoint::connection_ptr> mPaused;
};

}  // namespace

// State that outlives a single run: the settings, the port and the records. mRun exists only while
// listening, and being declared after mRecords it is destroyed before the records it refers to.
class RelaySimulator::Impl {
 public:
  explicit Impl(RelayOptions options)
      : mAddress(options.address),
        mKeyPrefix(options.keyPrefix),
        mReceiveBuffer(options.receiveBuffer),
        mPort(options.port),
        mRecords(options) {}

  const std::string mAddress;
  const std::string mKeyPrefix;
  const int mReceiveBuffer;
  // Atomic so that port() need not take mControlLock, which a request or a stop can hold for
  // seconds.
  std::atomic<std::uint16_t> mPort;
  RelayRecords mRecords;

  // Serialises start, stop and the requests to the I/O thread.
  mutable std::mutex mControlLock;
  std::unique_ptr<RelayRun> mRun;

  // Holds the lock while waiting for the answer, so stop() cannot destroy the run in the middle of
  // a request. Returns false at once when not running.
  bool call(std::function<bool(RelayRun&)> work) {
    std::lock_guard<std::mutex> lock(mControlLock);
    return mRun && mRun->call(std::move(work));
  }
};

RelaySimulator::RelaySimulator(RelayOptions options)
    : mImpl(std::make_unique<Impl>(std::move(options))) {}

// Joins the I/O thread before the members it uses are destroyed.
RelaySimulator::~RelaySimulator() { stop(); }

// Starting twice is harmless: the second call returns true and leaves *why alone. A failed start
// leaves mRun empty and the port unchanged, so it can be tried again.
bool RelaySimulator::start(std::string* why) {
  std::lock_guard<std::mutex> lock(mImpl->mControlLock);
  if (mImpl->mRun) return true;
  auto run = std::make_unique<RelayRun>(mImpl->mRecords, mImpl->mReceiveBuffer);
  if (!run->start(mImpl->mAddress, mImpl->mPort, why)) return false;
  // Remembered for the next start: configured as 0 and bound to 50123, a restart asks for 50123
  // again.
  mImpl->mPort = run->port();
  mImpl->mRun = std::move(run);
  return true;
}

// Does nothing when not running. The lock is held through the join, so an observer that made a
// relay request at this point would block the thread being joined.
void RelaySimulator::stop() {
  std::lock_guard<std::mutex> lock(mImpl->mControlLock);
  if (!mImpl->mRun) return;
  mImpl->mRun->stop();
  mImpl->mRun.reset();
}

bool RelaySimulator::running() const {
  std::lock_guard<std::mutex> lock(mImpl->mControlLock);
  return mImpl->mRun != nullptr;
}

std::uint16_t RelaySimulator::port() const { return mImpl->mPort; }

void RelaySimulator::setToken(const std::string& nid, const std::string& token) {
  mImpl->mRecords.setToken(nid, token);
}

bool RelaySimulator::sendText(const std::string& text) {
  // The text is captured by value because the posted work can outlive this call when the wait
  // times out. The other requests capture their arguments the same way.
  return mImpl->call([text](RelayRun& run) { return run.send(text); });
}

bool RelaySimulator::sendToken() { return sendText(mImpl->mRecords.tokenMessage()); }

// Builds and encrypts on the calling thread, before a connection is looked for, so an encryption
// failure is thrown to the caller even when nothing is connected.
bool RelaySimulator::sendCommand(const RelayCommand& command) {
  return sendText(BuildCommandMessage(mImpl->mKeyPrefix, command));
}

bool RelaySimulator::ping(const std::string& payload) {
  return mImpl->call([payload](RelayRun& run) { return run.ping(payload); });
}

bool RelaySimulator::closeConnection(std::uint16_t code, const std::string& reason) {
  return mImpl->call([code, reason](RelayRun& run) { return run.close(code, reason); });
}

bool RelaySimulator::dropConnection() {
  return mImpl->call([](RelayRun& run) { return run.drop(); });
}

bool RelaySimulator::pauseReading() {
  return mImpl->call([](RelayRun& run) { return run.pause(); });
}

bool RelaySimulator::resumeReading() {
  return mImpl->call([](RelayRun& run) { return run.resume(); });
}

std::vector<std::string> RelaySimulator::messages() const { return mImpl->mRecords.messages(); }

// Takes only the records' lock and not mControlLock, so other threads can send, start or stop
// during the wait.
std::optional<std::string> RelaySimulator::waitForMessage(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout,
    std::size_t from) const {
  return mImpl->mRecords.waitForMessage(match, timeout, from);
}

std::vector<std::string> RelaySimulator::pongs() const { return mImpl->mRecords.pongs(); }

bool RelaySimulator::waitForPong(const std::string& payload,
                                 std::chrono::milliseconds timeout) const {
  return mImpl->mRecords.waitForPong(payload, timeout);
}

bool RelaySimulator::waitForPingCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return mImpl->mRecords.waitForPingCount(count, timeout);
}

std::vector<RelayConnectionInfo> RelaySimulator::connections() const {
  return mImpl->mRecords.connections();
}

// Counts closed connections and those of earlier runs too.
std::size_t RelaySimulator::connectionCount() const { return connections().size(); }

std::size_t RelaySimulator::openConnectionCount() const { return mImpl->mRecords.openCount(); }

bool RelaySimulator::waitForConnectionCount(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  return mImpl->mRecords.waitForConnectionCount(count, timeout);
}

bool RelaySimulator::waitForOpenConnectionCount(std::size_t count,
                                                std::chrono::milliseconds timeout) const {
  return mImpl->mRecords.waitForOpenCount(count, timeout);
}

}  // namespace kqsim
