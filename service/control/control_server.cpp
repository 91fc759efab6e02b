#include "service/control/control_server.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <exception>
#include <future>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "common/logger.h"
#include "common/worker_pool.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/unique_owner.h"

namespace {

using asio::ip::tcp;

static_assert(HttpRequestLimits{}.body == PeerAllowList::kMaxBodyBytes);

// After an answer that ends the connection, what the caller still sends
// (an unread body) is taken and dropped for a short while, so that closing
// does not reset the connection before the caller has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 256 * 1024;

// Header values as log text: printable ASCII only, cut short.
std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text.substr(0, 64)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  return shown;
}

class Connection;

struct Route {
  ControlHandler handler;
  RouteOptions options;
};

// Everything of the server that its connections reach.
struct ServerCore {
  explicit ServerCore(const ControlOptions& options)
      : options(options), handlers("control", "kq-control", options.maxConnections,
                                   options.startThread),
        keepAliveTerms("timeout=" + std::to_string(options.requestDeadline.count() / 1000) +
                       ", max=" + std::to_string(options.keepAliveRequests)) {}

  void accept();
  void admit(tcp::socket socket);
  void refuseBurst();
  void stopOnIoThread();
  // The route of a request's method and path; null when none.
  const Route* findRoute(const std::string& method, const std::string& path) const;

  const ControlOptions& options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::function<bool(const std::string&)> peerCheck;
  // Handlers run here, one thread more whenever a job would otherwise wait,
  // up to one per connection; a job the pool cannot take (no thread at all)
  // runs on the posting I/O thread, so that every request is answered.
  WorkerPool handlers;
  const std::string keepAliveTerms;
  std::thread ioThread;
  // I/O thread only.
  std::set<std::shared_ptr<Connection>> connections;
  bool refusing = false;  // within a burst of connections over the cap
  bool stopping = false;
};

// One accepted connection: reads one request at a time, answers it, and
// reads the next one (at most keepAliveRequests). Lives on the I/O thread;
// only its handler runs elsewhere, and hands the answer back.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& server, tcp::socket socket, std::string peer)
      : mServer(server), mSocket(std::move(socket)), mDeadline(server.io),
        mReader(server.options.limits), mPeer(std::move(peer)) {}

  void start() {
    asio::error_code ignored;
    mSocket.set_option(tcp::no_delay(true), ignored);
    mLocal = mSocket.local_endpoint(ignored).address().to_string();
    armDeadline();
    readMore();
  }
  // Ends the connection unless its handler runs; that one ends after its answer.
  void stop() {
    if (!mInHandler) close();
  }

 private:
  void armDeadline() {
    mDeadline.expires_after(mServer.options.requestDeadline);
    mDeadline.async_wait([self = shared_from_this()](asio::error_code error) {
      if (error || self->mClosed || !self->expired()) return;
      // A connection that waits for a request it never began ends quietly.
      if (!self->mLingering && (self->mAnswering || self->mReader.begun())) {
        LogMessage(Warning, "control request from {} cut: not complete within {} ms.", self->mPeer,
                   self->mServer.options.requestDeadline.count());
      }
      self->close();
    });
  }

  // A wait that had ended before the deadline moved on still calls its
  // handler without an error: only the deadline's own time counts.
  bool expired() const { return mDeadline.expiry() <= asio::steady_timer::clock_type::now(); }

  void readMore() {
    mSocket.async_read_some(asio::buffer(mBuffer),
                            [self = shared_from_this()](asio::error_code error, std::size_t size) {
                              if (error) return self->close();
                              self->feed(self->mBuffer.data(), size);
                            });
  }

  void feed(const char* data, std::size_t size) {
    const std::size_t taken = mReader.feed(data, size);
    // Bytes of a next request wait until this one is answered.
    mUnread.assign(data + taken, size - taken);
    switch (mReader.state()) {
      case HttpRequestReader::State::Reading:
        if (mReader.headerRead() && !mJudged) return judge();
        return readMore();
      case HttpRequestReader::State::Refused: return answer({mReader.refusal(), "", ""}, false);
      case HttpRequestReader::State::Done: return mJudged ? serve() : judge();
    }
  }

  // Once the header is read, before any body is waited for: a refused
  // request is answered at once, and a caller that waits for leave to send
  // its body gets it.
  void judge() {
    mJudged = true;
    const HttpRequest& request = mReader.request();
    const bool whole = mReader.state() == HttpRequestReader::State::Done;
    mRoute = mServer.findRoute(request.method, request.path);
    if (!fromThisMachine(request)) return answer({403, "forbidden"}, false);
    if (mRoute == nullptr) return answer({404, "", ""}, whole && request.keepAlive());
    if (whole) return serve();
    if (!request.expectsContinue()) return readMore();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(mSocket, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](asio::error_code error, std::size_t) {
                        if (error) return self->close();
                        self->readMore();
                      });
  }

  void serve() {
    mDeadline.expires_at(asio::steady_timer::time_point::max());  // the handler's time is not the caller's
    const HttpRequest& request = mReader.request();
    const ControlHandler& handler = mRoute->handler;
    mInHandler = true;
    WorkerPool::Job job = [self = shared_from_this(), handler, minor = request.minorVersion,
                           call = ControlRequest{request.body, mPeer, request.path, request.query}] {
      ControlResponse response = Run(handler, call);
      if (response.pieces) return self->stream(response, minor);
      asio::post(self->mServer.io, [self, response = std::move(response)] {
        self->mInHandler = false;
        self->answer(response, self->mReader.request().keepAlive());
      });
    };
    if (!mServer.handlers.post(job)) job();
  }

  // Handler thread: the head and each piece once the one before is
  // written; the connection ends after the last, or is cut.
  void stream(const ControlResponse& response, int minor) {
    std::string piece =
        FormatHttpStreamHead(response.status, response.contentType, minor) +
        (response.body.empty() ? std::string() : FormatHttpStreamPiece(response.body, minor));
    bool more = true;
    bool whole = false;
    while (writeFromHandler(std::move(piece))) {
      if (!more) {
        whole = true;
        break;
      }
      std::string next;
      if (!NextPiece(response, &more, &next)) break;
      piece = next.empty() ? std::string() : FormatHttpStreamPiece(next, minor);
      if (!more) piece += FormatHttpStreamPiece("", minor);
    }
    asio::post(mServer.io, [self = shared_from_this(), whole] {
      self->mInHandler = false;
      if (whole && !self->mServer.stopping) return self->linger();
      self->close();
    });
  }

  // Whether the piece was made; false after logging when it threw.
  static bool NextPiece(const ControlResponse& response, bool* more, std::string* piece) {
    try {
      *more = response.pieces(piece);
      return true;
    } catch (const std::exception& error) {
      LogMessage(Error, "control answer cut: {}.", error.what());
    } catch (...) {
      LogMessage(Error, "control answer cut.");
    }
    return false;
  }

  // Handler thread: hands text to the I/O thread and waits until it is
  // written; false when the connection ended or the server stops.
  bool writeFromHandler(std::string text) {
    if (text.empty()) return true;
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> done = written->get_future();
    auto shared = std::make_shared<std::string>(std::move(text));
    asio::post(mServer.io, [self = shared_from_this(), shared, written] {
      if (self->mClosed || self->mServer.stopping) return written->set_value(false);
      self->mAnswering = true;
      self->armDeadline();  // a caller that stops reading is cut
      asio::async_write(self->mSocket, asio::buffer(*shared),
                        [self, shared, written](asio::error_code error, std::size_t) {
                          written->set_value(!error && !self->mServer.stopping);
                        });
    });
    return done.get();
  }

  static ControlResponse Run(const ControlHandler& handler, const ControlRequest& call) {
    try {
      return handler(call);
    } catch (const std::exception& error) {
      LogMessage(Error, "control request failed: {}.", error.what());
    } catch (...) {
      LogMessage(Error, "control request failed.");
    }
    return {500, "", ""};
  }

  // Neither a web page (Origin, or what a browser marks as another site's)
  // nor a name that may point anywhere (Host). One Warning line for a refusal.
  bool fromThisMachine(const HttpRequest& request) const {
    const std::string* host = request.header("Host");
    const std::string* origin = request.header("Origin");
    if (origin != nullptr && !ownOrigin(*origin, host)) {
      LogMessage(Warning, "control request from {} refused: it carries an Origin header.", mPeer);
      return false;
    }
    const std::string* site = request.header("Sec-Fetch-Site");
    if (site != nullptr && FetchFromAnotherSite(*site)) {
      LogMessage(Warning, "control request from {} refused: Sec-Fetch-Site is {}.", mPeer, Printable(*site));
      return false;
    }
    const std::string* referer = request.header("Referer");
    if (referer != nullptr && RefererFromAnotherSite(*referer, host)) {
      LogMessage(Warning, "control request from {} refused: Referer {} is another site.", mPeer,
                 Printable(*referer));
      return false;
    }
    if (host != nullptr && !HostNamesThisMachine(*host, mLocal)) {
      LogMessage(Warning, "control request from {} refused: Host {} is not this machine.", mPeer,
                 Printable(*host));
      return false;
    }
    return true;
  }

  // The service's own page, on a route that takes it; its Host is checked
  // after this as every request's is.
  bool ownOrigin(const std::string& origin, const std::string* host) const {
    if (mRoute == nullptr || !mRoute->options.sameOrigin || host == nullptr) return false;
    return EqualsIgnoringAsciiCase(origin, "http://" + *host);
  }

  void answer(const ControlResponse& response, bool keepAlive) {
    mAnswering = true;
    keepAlive = keepAlive && ++mServed < mServer.options.keepAliveRequests && !mServer.stopping;
    auto text = std::make_shared<std::string>(FormatHttpResponse(
        response.status, response.contentType, response.body,
        keepAlive ? std::string_view(mServer.keepAliveTerms) : std::string_view(),
        response.headers));
    armDeadline();  // a caller that does not read its answer is cut too
    asio::async_write(mSocket, asio::buffer(*text),
                      [self = shared_from_this(), text, keepAlive](asio::error_code error, std::size_t) {
                        if (error || self->mServer.stopping) return self->close();
                        if (!keepAlive) return self->linger();
                        self->next();
                      });
  }

  void next() {
    mReader = HttpRequestReader(mServer.options.limits);
    mRoute = nullptr;
    mJudged = false;
    mAnswering = false;
    armDeadline();
    if (mUnread.empty()) return readMore();
    const std::string unread = std::move(mUnread);
    mUnread.clear();
    feed(unread.data(), unread.size());
  }

  void linger() {
    mLingering = true;
    asio::error_code ignored;
    mSocket.shutdown(tcp::socket::shutdown_send, ignored);
    mDeadline.expires_after(kLingerTime);
    mDeadline.async_wait([self = shared_from_this()](asio::error_code error) {
      if (!error && self->expired()) self->close();
    });
    drain();
  }

  void drain() {
    mSocket.async_read_some(asio::buffer(mBuffer),
                            [self = shared_from_this()](asio::error_code error, std::size_t size) {
                              self->mDrained += size;
                              if (error || self->mDrained > kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (mClosed) return;
    mClosed = true;
    mDeadline.cancel();
    asio::error_code ignored;
    mSocket.shutdown(tcp::socket::shutdown_both, ignored);
    mSocket.close(ignored);
    mServer.connections.erase(shared_from_this());
  }

  ServerCore& mServer;
  tcp::socket mSocket;
  asio::steady_timer mDeadline;
  HttpRequestReader mReader;
  const std::string mPeer;
  std::string mLocal;  // the address the caller reached us on
  std::array<char, 4096> mBuffer{};
  std::string mUnread;
  std::size_t mServed = 0;
  std::size_t mDrained = 0;
  const Route* mRoute = nullptr;  // of the request being read; routes do not change once started
  bool mJudged = false;  // the request's header passed or failed the checks
  bool mAnswering = false;  // from the answer's start until it is written
  bool mInHandler = false;
  bool mLingering = false;
  bool mClosed = false;
};

}  // namespace

struct ControlServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

void ServerCore::accept() {
  acceptor.async_accept([this](asio::error_code error, tcp::socket socket) {
    if (stopping) return;
    if (!error) admit(std::move(socket));
    accept();
  });
}

// Refused peers and connections over the cap are closed before anything of
// theirs is read.
void ServerCore::admit(tcp::socket socket) {
  asio::error_code error;
  const tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) return;
  const std::string peer = remote.address().to_string();
  if (peerCheck && !peerCheck(peer)) return;
  if (connections.size() >= options.maxConnections) return refuseBurst();
  refusing = false;
  auto connection = std::make_shared<Connection>(*this, std::move(socket), peer);
  connections.insert(connection);
  connection->start();
}

const Route* ServerCore::findRoute(const std::string& method, const std::string& path) const {
  const auto exact = routes.find({method, path});
  if (exact != routes.end() && !exact->second.options.prefix) return &exact->second;
  const Route* found = nullptr;
  std::size_t longest = 0;
  for (const auto& [key, route] : routes) {
    const std::string& prefix = key.second;
    if (!route.options.prefix || key.first != method || prefix.size() <= longest) continue;
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
      found = &route;
      longest = prefix.size();
    }
  }
  return found;
}

void ServerCore::refuseBurst() {
  if (refusing) return;
  refusing = true;
  LogMessage(Warning, "control port has {} connections open: further connections are closed.",
             options.maxConnections);
}

void ServerCore::stopOnIoThread() {
  stopping = true;
  asio::error_code ignored;
  acceptor.close(ignored);
  // Closing erases from the set.
  const std::vector<std::shared_ptr<Connection>> open(connections.begin(), connections.end());
  for (const auto& connection : open) connection->stop();
}

ControlServer::ControlServer(ControlOptions options)
    : mOptions(std::move(options)), mImpl(std::make_unique<Impl>(mOptions)) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::addRoute(const std::string& method, const std::string& path,
                             ControlHandler handler, RouteOptions options) {
  mImpl->routes[{method, path}] = Route{std::move(handler), options};
}

void ControlServer::setPeerCheck(std::function<bool(const std::string&)> check) {
  mImpl->peerCheck = std::move(check);
}

bool ControlServer::start() {
  asio::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address(mOptions.address, error),
                               static_cast<unsigned short>(mOptions.port));
  tcp::acceptor& acceptor = mImpl->acceptor;
  // Address reuse only (exclusive use of the port on Windows): port sharing
  // would let another program bind our port beside or over us and take some
  // of our requests.
  if (!error) acceptor.open(endpoint.protocol(), error);
  if (!error && !platform::AllowAddressReuse(static_cast<platform::SocketHandle>(acceptor.native_handle()))) {
    error = asio::error::invalid_argument;
  }
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) mPort = acceptor.local_endpoint(error).port();
  if (error) {
    asio::error_code ignored;
    acceptor.close(ignored);
    mPort = 0;
    LogMessage(Warning, "local http server cannot listen on port {}.", mOptions.port);
    return false;
  }
  mImpl->accept();
  mImpl->ioThread = std::thread([this] {
    platform::NameThisThread("kq-control-io");
    if (mOptions.beforeListen) mOptions.beforeListen();
    mImpl->io.run();
  });
  return true;
}

void ControlServer::stop() {
  if (!mImpl->ioThread.joinable()) return;
  std::promise<void> stopped;
  asio::post(mImpl->io, [impl = mImpl.get(), &stopped] {
    impl->stopOnIoThread();
    stopped.set_value();
  });
  // No handler is posted after this; those in progress finish, and their
  // answers are written by the I/O thread, which ends once nothing is left.
  stopped.get_future().wait();
  mImpl->handlers.join();
  mImpl->work.reset();
  mImpl->ioThread.join();
}
