// The only file of the service that includes websocketpp: its headers are
// heavy, so they stay behind this one translation unit.
#include "service/link/net_websocket_client.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// Named rather than anonymous: the thread sanitizer's suppression of a race
// inside the library names the connection type made from this configuration.
namespace link_client {

using TransportConfig = websocketpp::config::asio_client::transport_config;
using AsioConnection = websocketpp::transport::asio::connection<TransportConfig>;

// The library's connection transport, told when a write of frames to the
// socket has finished: websocketpp has no handler of its own for that, and
// the send window needs it to know when to take texts again.
class WatchedConnection : public AsioConnection {
 public:
  using ptr = std::shared_ptr<WatchedConnection>;
  using AsioConnection::AsioConnection;
  using AsioConnection::async_write;  // the handshake's writes, unwatched

  // Before the connection starts; runs on the I/O thread after each write.
  void setWriteDoneHandler(std::function<void()> handler) { mWriteDone = std::move(handler); }

  // The library reaches this overload by name for every write of frames.
  void async_write(const std::vector<websocketpp::transport::buffer>& buffers,
                   websocketpp::transport::write_handler handler) {
    // The pending write holds the connection, so this outlives the handler.
    AsioConnection::async_write(buffers, [this, handler](const std::error_code& error) {
      handler(error);
      if (mWriteDone) mWriteDone();
    });
  }

 private:
  std::function<void()> mWriteDone;
};

class WatchedTransport : public websocketpp::transport::asio::endpoint<TransportConfig> {
 public:
  using transport_con_type = WatchedConnection;
  using transport_con_ptr = WatchedConnection::ptr;
};

struct LinkClientConfig : websocketpp::config::asio_client {
  using type = LinkClientConfig;
  using transport_type = WatchedTransport;
};

}  // namespace link_client

namespace {

using Client = websocketpp::client<link_client::LinkClientConfig>;
using ConnectionPtr = Client::connection_ptr;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What one connection holds of our texts and has not yet written to its
// socket. The lock also keeps our sends (which grow the library's send
// queue) apart from the reads of that queue's size on the I/O thread.
struct SendWindow {
  std::mutex lock;
  std::size_t unwritten = 0;
  bool refused = false;  // a send met a full window; writable is owed
};
using WindowPtr = std::shared_ptr<SendWindow>;

// The pings of one connection, used on the I/O thread only: one timer that
// waits for the next ping, then for the pong of the ping sent. Our own rather
// than the library's pong time-out, whose timer outlives the connection's
// end, so that a close at stop would wait for it.
struct KeepAliveTimer {
  explicit KeepAliveTimer(asio::io_service& io) : timer(io) {}
  asio::steady_timer timer;
  bool awaitingPong = false;
};
using KeepAlivePtr = std::shared_ptr<KeepAliveTimer>;

// One connection attempt, the mark that it was called off, its window and
// its pings.
struct Attempt {
  ConnectionPtr connection;
  CancelFlag cancelled;
  WindowPtr window;
  KeepAlivePtr keepAlive;
};

constexpr long kHandshakeTimeoutMs = 2000;

// An ended connection only shuts its socket down, and on Windows a read
// still waiting on a silent peer survives the shutdown: it would keep the
// connection, and with it the I/O thread, alive. Cancelling ends that read.
// A connect still running is left to its own time-out: a cancelled connect
// would leave the library's connect timer running until then anyway.
void ReleaseSocket(Client::connection_type& connection) {
  auto& socket = connection.get_raw_socket();
  std::error_code error;
  socket.remote_endpoint(error);
  if (!error) socket.cancel(error);
}

// A pong is awaited until the next ping at the latest.
NetWebSocketKeepAlive Bounded(NetWebSocketKeepAlive keepAlive) {
  keepAlive.pongTimeout = std::min(keepAlive.pongTimeout, keepAlive.pingPeriod);
  return keepAlive;
}

}  // namespace

struct NetWebSocketClient::Impl {
  Impl(NetWebSocketClient& owner, std::string url, NetWebSocketCallbacks callbacks,
       NetWebSocketKeepAlive keepAlive)
      : owner(owner), callbacks(std::move(callbacks)),
        keepAlive(Bounded(keepAlive)),
        url(std::move(url)) {}

  // Open, fail and message events of an attempt that is no longer the
  // current one are ignored; one that opens late is closed at once.
  bool isCurrent(std::uint64_t id) {
    std::lock_guard<std::mutex> hold(mutex);
    return id == attempt;
  }
  Attempt currentAttempt() {
    std::lock_guard<std::mutex> hold(mutex);
    return current;
  }

  void onOpen(std::uint64_t id, const ConnectionPtr& connection, const Attempt& opened) {
    {
      std::unique_lock<std::mutex> hold(mutex);
      if (id != attempt) {
        hold.unlock();
        std::error_code ignored;
        connection->close(websocketpp::close::status::normal, "", ignored);
        return;
      }
      openedBy = connection;
      linkState.exchange(1);
    }
    if (keepAlive.pingPeriod.count() > 0) armPing(opened, keepAlive.pingPeriod);
    if (callbacks.open) callbacks.open(owner);
  }

  // I/O thread: the next ping after delay, while the connection lives.
  void armPing(const Attempt& attempt, std::chrono::milliseconds delay) {
    KeepAliveTimer& keep = *attempt.keepAlive;
    keep.timer.expires_after(delay);
    keep.timer.async_wait([this, attempt](const std::error_code& error) {
      if (!error) sendPing(attempt);  // else cancelled: the connection ended
    });
  }
  void sendPing(const Attempt& attempt) {
    std::error_code error;
    {
      // The ping joins the send queue, whose size the window reads.
      std::lock_guard<std::mutex> hold(attempt.window->lock);
      attempt.connection->ping("", error);
    }
    if (error) return;  // no longer open: its end is under way
    KeepAliveTimer& keep = *attempt.keepAlive;
    keep.awaitingPong = true;
    keep.timer.expires_after(keepAlive.pongTimeout);
    keep.timer.async_wait([this, attempt](const std::error_code& error) {
      if (error) return;
      if (attempt.keepAlive->awaitingPong) return cutSilent(attempt);
      armPing(attempt, keepAlive.pingPeriod - keepAlive.pongTimeout);
    });
  }
  // No pong in time: the relay is gone although the network said nothing.
  // Cut at once rather than by a closing handshake it would not answer
  // either; the close callback follows.
  void cutSilent(const Attempt& attempt) {
    if (attempt.connection->get_state() != websocketpp::session::state::open) return;
    if (callbacks.unanswered) callbacks.unanswered(owner);
    attempt.connection->terminate(
        websocketpp::error::make_error_code(websocketpp::error::bad_connection));
  }
  // The connection that set the state open sets it closed again, even when a
  // newer attempt has replaced it meanwhile: else nothing would.
  void onClose(const ConnectionPtr& connection) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (openedBy.lock() != connection) return;
      openedBy.reset();
      linkState.exchange(0);
    }
    if (callbacks.close) callbacks.close(owner);
  }
  void onFail(std::uint64_t id) {
    if (isCurrent(id) && callbacks.fail) callbacks.fail(owner);
  }
  // I/O thread, after a write to the socket: what was written has left the
  // window, and the library's send queue holds the rest.
  void onWritten(const ConnectionPtr& connection, SendWindow& window) {
    bool relieved = false;
    {
      std::lock_guard<std::mutex> hold(window.lock);
      window.unwritten = connection->get_buffered_amount();
      relieved = window.refused && window.unwritten < kSendWindow;
      if (relieved) window.refused = false;
    }
    if (relieved && callbacks.writable) callbacks.writable(owner);
  }
  void onMessage(std::uint64_t id, Client::message_ptr message) {
    if (isCurrent(id) && callbacks.message) {
      callbacks.message(owner, message->get_payload(), static_cast<int>(message->get_opcode()));
    }
  }

  void attachHandlers(const Attempt& attempt, std::uint64_t id) {
    const ConnectionPtr& connection = attempt.connection;
    // Weak references: the handlers live inside the connection they observe.
    std::weak_ptr<Client::connection_type> weak = connection;
    // The pings hold the connection while their timer waits; the close
    // handler cancels it, so the connection can end.
    Attempt pinging{nullptr, attempt.cancelled, attempt.window, attempt.keepAlive};
    // Called off while resolving or connecting: the library goes on with
    // the handshake regardless, so cut the fresh socket before it starts.
    connection->set_tcp_post_init_handler([weak, cancelled = attempt.cancelled](websocketpp::connection_hdl) {
      auto strong = weak.lock();
      if (!strong) return;
      std::error_code ignored;
      if (cancelled->load()) {
        strong->get_raw_socket().close(ignored);
        return;
      }
      // Without it the system grows the buffer to megabytes, all of which a
      // cut would take with it. Refused, the system's own size stays.
      strong->get_raw_socket().set_option(asio::socket_base::send_buffer_size(kSocketSendBuffer), ignored);
    });
    connection->setWriteDoneHandler([this, weak, window = attempt.window] {
      if (auto strong = weak.lock()) onWritten(strong, *window);
    });
    connection->set_open_handler([this, id, weak, pinging](websocketpp::connection_hdl) {
      Attempt open = pinging;
      open.connection = weak.lock();
      if (open.connection) onOpen(id, open.connection, open);
    });
    connection->set_close_handler([this, weak, keep = attempt.keepAlive](websocketpp::connection_hdl) {
      keep->timer.cancel();
      if (auto strong = weak.lock()) {
        onClose(strong);
        ReleaseSocket(*strong);
      }
    });
    connection->set_pong_handler([keep = attempt.keepAlive](websocketpp::connection_hdl, std::string) {
      keep->awaitingPong = false;
    });
    connection->set_fail_handler([this, id, weak](websocketpp::connection_hdl) {
      onFail(id);
      if (auto strong = weak.lock()) ReleaseSocket(*strong);
    });
    connection->set_message_handler(
        [this, id](websocketpp::connection_hdl, Client::message_ptr message) {
          onMessage(id, std::move(message));
        });
    connection->set_open_handshake_timeout(kHandshakeTimeoutMs);
    connection->set_close_handshake_timeout(kHandshakeTimeoutMs);
  }

  // Ends an attempt that is still connecting (or a superseded open one) on
  // the I/O thread, where the connection's state may be read safely.
  void cancel(const Attempt& attempt) {
    attempt.cancelled->store(true);
    endpoint.get_io_service().post([connection = attempt.connection, keep = attempt.keepAlive] {
      keep->timer.cancel();
      const auto state = connection->get_state();
      if (state == websocketpp::session::state::connecting) {
        connection->terminate(websocketpp::error::make_error_code(websocketpp::error::operation_canceled));
      } else if (state == websocketpp::session::state::open) {
        std::error_code ignored;
        connection->close(websocketpp::close::status::normal, "", ignored);
      }
    });
  }

  NetWebSocketClient& owner;
  NetWebSocketCallbacks callbacks;
  const NetWebSocketKeepAlive keepAlive;
  std::atomic<int> linkState{0};
  // The endpoint owns the I/O context that every connection's socket uses,
  // so it is declared first and destroyed last.
  Client endpoint;
  std::mutex mutex;  // guards url, current, attempt, openedBy and open/close of linkState
  std::string url;
  Attempt current;
  std::uint64_t attempt = 0;
  std::weak_ptr<Client::connection_type> openedBy;  // the connection that set linkState to 1
  std::thread ioThread;
};

NetWebSocketClient::NetWebSocketClient(std::string url, NetWebSocketCallbacks callbacks,
                                       NetWebSocketKeepAlive keepAlive)
    : mImpl(std::make_unique<Impl>(*this, std::move(url), std::move(callbacks), keepAlive)) {
  Client& endpoint = mImpl->endpoint;
  endpoint.clear_access_channels(websocketpp::log::alevel::all);
  endpoint.clear_error_channels(websocketpp::log::elevel::all);
  endpoint.init_asio();
  endpoint.start_perpetual();
  mImpl->ioThread = std::thread([&endpoint] { endpoint.run(); });
}

NetWebSocketClient::~NetWebSocketClient() {
  mImpl->endpoint.stop_perpetual();
  if (mImpl->linkState.load() != 0) close();
  Attempt pending;
  {
    std::lock_guard<std::mutex> hold(mImpl->mutex);
    pending = mImpl->current;
  }
  if (pending.connection) mImpl->cancel(pending);
  mImpl->ioThread.join();
}

int NetWebSocketClient::connect() {
  std::error_code error;
  std::string url;
  {
    std::lock_guard<std::mutex> hold(mImpl->mutex);
    url = mImpl->url;
  }
  ConnectionPtr connection = mImpl->endpoint.get_connection(url, error);
  if (error) return error.value();

  Attempt next{connection, std::make_shared<std::atomic<bool>>(false), std::make_shared<SendWindow>(),
               std::make_shared<KeepAliveTimer>(mImpl->endpoint.get_io_service())};
  Attempt previous;
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> hold(mImpl->mutex);
    previous = std::exchange(mImpl->current, next);
    id = ++mImpl->attempt;
  }
  if (previous.connection) mImpl->cancel(previous);
  mImpl->attachHandlers(next, id);
  mImpl->endpoint.connect(connection);
  return 0;
}

int NetWebSocketClient::close() {
  if (mImpl->linkState.load() == 0) return 0;
  Attempt attempt = mImpl->currentAttempt();
  if (!attempt.connection) return 0;
  std::error_code error;
  {
    // The close frame joins the send queue, whose size the I/O thread reads.
    std::lock_guard<std::mutex> hold(attempt.window->lock);
    attempt.connection->close(websocketpp::close::status::normal, "", error);
  }
  if (error) return error.value();
  mImpl->linkState.exchange(0);
  return 0;
}

int NetWebSocketClient::sendText(const std::string& text) {
  if (mImpl->linkState.load() != 1) return kNotOpen;
  Attempt attempt = mImpl->currentAttempt();
  if (!attempt.connection) return kNotOpen;
  if (text.size() > kMaxTextBytes) return kTextTooLarge;
  SendWindow& window = *attempt.window;
  std::lock_guard<std::mutex> hold(window.lock);
  if (window.unwritten >= kSendWindow) {
    window.refused = true;
    return kWindowFull;
  }
  std::error_code error = attempt.connection->send(text, websocketpp::frame::opcode::text);
  if (error) return error.value();
  window.unwritten += text.size();
  return 0;
}

bool NetWebSocketClient::isOpen() const { return mImpl->linkState.load() == 1; }

void NetWebSocketClient::setUrl(const std::string& url) {
  std::lock_guard<std::mutex> hold(mImpl->mutex);
  mImpl->url = url;
}

static_assert(NetWebSocketClient::kInvalidUrl == websocketpp::error::invalid_uri);
static_assert(NetWebSocketClient::kConnectionNotOpen == websocketpp::error::invalid_state);
static_assert(NetWebSocketClient::kTextTooLarge == websocketpp::processor::error::message_too_big);
