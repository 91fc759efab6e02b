// The one file of the benchmark that includes websocketpp.
#include "bench/link/bare_link.h"

#include "bench/link/gate.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>
#include <websocketpp/server.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using Client = websocketpp::client<websocketpp::config::asio_client>;
using Handle = websocketpp::connection_hdl;
using Clock = std::chrono::steady_clock;

// Applies to each side's wait on its own, so a pair that opens late on both can take up to about
// 10 seconds.
constexpr auto kOpenLimit = std::chrono::seconds(5);
constexpr auto kArrivalLimit = std::chrono::minutes(1);
// Short enough to add little to a run of tens of milliseconds, long enough
// not to steal a core from the I/O threads.
constexpr auto kPollInterval = std::chrono::microseconds(200);

// Messages received on one side. A plain counter keeps the receive path as
// cheap as the library allows; the sender polls it. The gate can hold the
// receiving thread.
class ArrivalCounter {
 public:
  // Runs on the receiving side's I/O thread. Passing the gate comes first, so a message held there
  // is not counted yet and the ones behind it stay unread by the handler.
  void add() {
    mGate.pass();
    // Relaxed order is enough because the number itself is all the poller needs; no other data is
    // handed over through it.
    mCount.fetch_add(1, std::memory_order_relaxed);
  }
  std::size_t count() const { return mCount.load(std::memory_order_relaxed); }
  Gate& gate() { return mGate; }
  // The target is an absolute count. Polling may notice the last arrival a sleep interval or more
  // late, and that delay is part of the measured time.
  bool waitFor(std::size_t target) const {
    const auto deadline = Clock::now() + kArrivalLimit;
    while (count() < target) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
    return true;
  }

 private:
  std::atomic<std::size_t> mCount{0};
  Gate mGate;
};

void Quiet(Server& server) {
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
}

void Quiet(Client& client) {
  client.clear_access_channels(websocketpp::log::alevel::all);
  client.clear_error_channels(websocketpp::log::elevel::all);
}

void Check(const std::error_code& error, const char* what) {
  if (error) throw std::runtime_error(std::string(what) + ": " + error.message());
}

}  // namespace

class BareLinkPair::Impl {
 public:
  // The client goes first, while the server's I/O thread still runs and can answer the closing
  // handshake.
  ~Impl() {
    // Neither I/O thread may be left waiting at a gate.
    mAtClient.gate().open();
    mAtServer.gate().open();
    closeClient();
    closeServer();
  }

  // The server must start first, since the client connects to the port it was given.
  void open() {
    startServer();
    startClient();
    if (mServerOpened.wait_for(kOpenLimit) != std::future_status::ready ||
        mClientOpened.wait_for(kOpenLimit) != std::future_status::ready) {
      throw std::runtime_error("bare websocket pair did not open");
    }
  }

  std::chrono::nanoseconds drainToClient(const std::string& text, std::size_t count) {
    // The counter is never reset, so the goal builds on earlier batches: with 10000 already
    // counted and a count of 20000, the target is 30000. It is read before the first send, when no
    // message of this batch can have arrived.
    const std::size_t target = mAtClient.count() + count;
    GateHold held(mAtClient.gate());
    for (std::size_t i = 0; i < count; ++i) {
      std::error_code error;
      mServer.send(mServerSide, text, websocketpp::frame::opcode::text, error);
      Check(error, "bare server send");
    }
    // Taken before the release, so that no part of the drain escapes the timing; the queueing
    // above stays out of it.
    const auto start = Clock::now();
    held.release();
    return waitFor(mAtClient, target, start);
  }

  std::chrono::nanoseconds sendToServer(const std::string& text, std::size_t count) {
    const std::size_t target = mAtServer.count() + count;
    // Here the send loop is timed as well, because the receiver runs freely and takes messages
    // while later ones are still being sent.
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      Check(mClientSide->send(text, websocketpp::frame::opcode::text), "bare client send");
    }
    return waitFor(mAtServer, target, start);
  }

 private:
  static std::chrono::nanoseconds waitFor(const ArrivalCounter& receiver, std::size_t target,
                                          Clock::time_point start) {
    if (!receiver.waitFor(target)) throw std::runtime_error("bare messages did not all arrive");
    return Clock::now() - start;
  }

  void startServer() {
    Quiet(mServer);
    mServer.init_asio();
    mServer.set_reuse_addr(true);
    // Setting the promise also makes the handle visible to the thread that waits in open(). A
    // promise can be set once, so this handler allows for a single connection.
    mServer.set_open_handler([this](Handle handle) {
      mServerSide = handle;
      mServerOpenedPromise.set_value();
    });
    mServer.set_message_handler([this](Handle, Server::message_ptr) { mAtServer.add(); });
    mServer.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    mServer.start_accept();
    std::error_code error;
    // Port 0 above lets the system choose, so the real port can be read back only after listen().
    mPort = mServer.get_local_endpoint(error).port();
    Check(error, "bare server port");
    mServerThread = std::thread([this] { mServer.run(); });
  }

  void startClient() {
    Quiet(mClient);
    mClient.init_asio();
    // Keeps run() from returning when the client has no work pending, until closeClient() lifts
    // it.
    mClient.start_perpetual();
    mClient.set_open_handler([this](Handle) { mClientOpenedPromise.set_value(); });
    mClient.set_message_handler([this](Handle, Client::message_ptr) { mAtClient.add(); });
    std::error_code error;
    mClientSide = mClient.get_connection("ws://127.0.0.1:" + std::to_string(mPort) + "/", error);
    Check(error, "bare client connection");
    mClient.connect(mClientSide);
    mClientThread = std::thread([this] { mClient.run(); });
  }

  void closeClient() {
    // The thread is not joinable when start-up failed before creating it; then there is nothing to
    // stop.
    if (!mClientThread.joinable()) return;
    std::error_code ignored;
    if (mClientSide) mClientSide->close(websocketpp::close::status::normal, "", ignored);
    // Must come before the join, or run() would keep waiting for work and the join would never
    // end.
    mClient.stop_perpetual();
    mClientThread.join();
  }

  // The acceptor belongs to the server's I/O thread; once it stops
  // listening and the connection is gone, run() returns.
  void closeServer() {
    if (!mServerThread.joinable()) return;
    asio::post(mServer.get_io_service(), [this] {
      std::error_code ignored;
      mServer.stop_listening(ignored);
    });
    mServerThread.join();
  }

  Server mServer;
  Client mClient;
  std::uint16_t mPort = 0;
  Handle mServerSide;  // written on the server's I/O thread before mServerOpened
  Client::connection_ptr mClientSide;
  ArrivalCounter mAtServer;
  ArrivalCounter mAtClient;
  std::promise<void> mServerOpenedPromise;
  std::promise<void> mClientOpenedPromise;
  // Members are initialised in order of declaration, so the promises must stay above the futures
  // taken from them.
  std::future<void> mServerOpened = mServerOpenedPromise.get_future();
  std::future<void> mClientOpened = mClientOpenedPromise.get_future();
  std::thread mServerThread;
  std::thread mClientThread;
};

// If open() throws, mImpl is already built and gets destroyed, so ~Impl still joins whichever
// threads were started.
BareLinkPair::BareLinkPair() : mImpl(std::make_unique<Impl>()) { mImpl->open(); }

BareLinkPair::~BareLinkPair() = default;

std::chrono::nanoseconds BareLinkPair::drainToClient(const std::string& text, std::size_t count) {
  return mImpl->drainToClient(text, count);
}

std::chrono::nanoseconds BareLinkPair::sendToServer(const std::string& text, std::size_t count) {
  return mImpl->sendToServer(text, count);
}
