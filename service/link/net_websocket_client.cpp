// The only file of the service that includes websocketpp: its headers are
// heavy, so they stay behind this one translation unit.
#include "service/link/net_websocket_client.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using Client = websocketpp::client<websocketpp::config::asio_client>;
using ConnectionPtr = Client::connection_ptr;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One connection attempt and the mark that it was called off.
struct Attempt {
  ConnectionPtr connection;
  CancelFlag cancelled;
};

constexpr long kHandshakeTimeoutMs = 2000;

}  // namespace

struct NetWebSocketClient::Impl {
  Impl(NetWebSocketClient& owner, std::string url, NetWebSocketCallbacks callbacks)
      : owner(owner), callbacks(std::move(callbacks)), url(std::move(url)) {}

  // Open, fail and message events of an attempt that is no longer the
  // current one are ignored; one that opens late is closed at once.
  bool isCurrent(std::uint64_t id) {
    std::lock_guard<std::mutex> hold(mutex);
    return id == attempt;
  }
  ConnectionPtr currentConnection() {
    std::lock_guard<std::mutex> hold(mutex);
    return current.connection;
  }

  void onOpen(std::uint64_t id, const ConnectionPtr& connection) {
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
    if (callbacks.open) callbacks.open(owner);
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
  void onMessage(std::uint64_t id, Client::message_ptr message) {
    if (isCurrent(id) && callbacks.message) {
      callbacks.message(owner, message->get_payload(), static_cast<int>(message->get_opcode()));
    }
  }

  void attachHandlers(const ConnectionPtr& connection, std::uint64_t id, CancelFlag cancelled) {
    // Weak references: the handlers live inside the connection they observe.
    std::weak_ptr<Client::connection_type> weak = connection;
    // Called off while resolving or connecting: the library goes on with
    // the handshake regardless, so cut the fresh socket before it starts.
    connection->set_tcp_post_init_handler([weak, cancelled](websocketpp::connection_hdl) {
      auto strong = weak.lock();
      if (strong && cancelled->load()) {
        std::error_code ignored;
        strong->get_raw_socket().close(ignored);
      }
    });
    connection->set_open_handler([this, id, weak](websocketpp::connection_hdl) {
      if (auto strong = weak.lock()) onOpen(id, strong);
    });
    connection->set_close_handler([this, weak](websocketpp::connection_hdl) {
      if (auto strong = weak.lock()) onClose(strong);
    });
    connection->set_fail_handler([this, id](websocketpp::connection_hdl) { onFail(id); });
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
    endpoint.get_io_service().post([connection = attempt.connection] {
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

NetWebSocketClient::NetWebSocketClient(std::string url, NetWebSocketCallbacks callbacks)
    : mImpl(std::make_unique<Impl>(*this, std::move(url), std::move(callbacks))) {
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

  Attempt next{connection, std::make_shared<std::atomic<bool>>(false)};
  Attempt previous;
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> hold(mImpl->mutex);
    previous = std::exchange(mImpl->current, next);
    id = ++mImpl->attempt;
  }
  if (previous.connection) mImpl->cancel(previous);
  mImpl->attachHandlers(connection, id, next.cancelled);
  mImpl->endpoint.connect(connection);
  return 0;
}

int NetWebSocketClient::close() {
  if (mImpl->linkState.load() == 0) return 0;
  ConnectionPtr connection = mImpl->currentConnection();
  if (!connection) return 0;
  std::error_code error;
  connection->close(websocketpp::close::status::normal, "", error);
  if (error) return error.value();
  mImpl->linkState.exchange(0);
  return 0;
}

int NetWebSocketClient::sendText(const std::string& text) {
  if (mImpl->linkState.load() != 1) return -1;
  ConnectionPtr connection = mImpl->currentConnection();
  if (!connection) return -1;
  std::error_code error = connection->send(text, websocketpp::frame::opcode::text);
  return error ? error.value() : 0;
}

bool NetWebSocketClient::isOpen() const { return mImpl->linkState.load() == 1; }

void NetWebSocketClient::setUrl(const std::string& url) {
  std::lock_guard<std::mutex> hold(mImpl->mutex);
  mImpl->url = url;
}
