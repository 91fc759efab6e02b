// The local HTTP control server: binds its port, reads requests on one I/O
// thread of its own and hands each complete request to the route registered
// for it. The routes' handlers come from their owners; the network
// library's types stay inside this server's source file.
//
// What a caller can cost it is bounded: a peer the check refuses is closed
// at accept before a byte is read; at most maxConnections connections are
// open (more are closed at accept, one Warning line per burst); a request
// is read within the limits of HttpRequestLimits and must be complete
// within requestDeadline of its connection or its previous answer, else
// the connection is cut: with one Warning line when a request had begun,
// quietly when the connection only waited for one (an idle kept-alive
// connection). Slow callers only hold their own connection, never the I/O
// thread.
//
// A web page cannot reach the routes: a request gets 403 and one Warning
// line when it carries an Origin header (on a route added with sameOrigin:
// one other than "http://" + its own Host, the service's own page), a Sec-Fetch-Site other than
// "same-origin" or "none", a Referer whose origin is not "http://" + its
// own Host, or a Host naming something other than this machine. The cafe's
// programs send none of these.
//
// A request is judged once its header is read, before its body is waited
// for: a refusal (over a limit, 403, 404) is answered at once and ends the
// connection when a body was to follow; a caller that sent "Expect:
// 100-continue" gets "100 Continue" when its body may come.
//
// Threads: addRoute, setPeerCheck, start and stop on the owner's thread
// (routes before start). Handlers run on the server's handler threads,
// several at a time (one per connection at most). When the system refuses
// a new handler thread (one Warning line), the request waits for a thread
// there is; with none at all, the I/O thread runs the handler itself and
// the other connections wait meanwhile: every request is answered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/settings.h"
#include "common/worker_pool.h"
#include "service/control/http_request.h"
#include "service/control/peer_allow.h"

struct ControlRequest {
  std::string body;
  std::string peer;  // the caller's address as text
  std::string path;   // percent-decoded
  std::string query;  // as sent, not decoded
};

struct ControlResponse {
  ControlResponse(int status = 200, std::string body = {}, std::string contentType = "text/plain")
      : status(status), body(std::move(body)), contentType(std::move(contentType)) {}

  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  // When set, the body goes on after body in pieces, and the connection
  // ends with it: each call puts the next piece into *piece (empty) and
  // returns true, or false once nothing follows (*piece then still goes
  // out). The handler's thread calls it once the previous piece is
  // written, so that a slow caller holds back the next one; a caller that
  // reads nothing for requestDeadline, or the server's stop, ends the
  // answer. A piece that throws cuts the answer (logged).
  std::function<bool(std::string* piece)> pieces;
  HttpHeaderLines headers{};  // more header lines, in order
};

// How a route is found and judged.
struct RouteOptions {
  // The route serves every path that begins with its own, which ends in '/'.
  bool prefix = false;
  // A request whose Origin is its own ("http://" + Host) is taken.
  bool sameOrigin = false;
};

using ControlHandler = std::function<ControlResponse(const ControlRequest&)>;

struct ControlOptions {
  std::string address = "127.0.0.1";
  int port = kDefaultHttpPort;  // 0: any free port
  std::size_t keepAliveRequests = 5;
  // Larger bodies get 413 unread; chunked or coded bodies are refused.
  HttpRequestLimits limits;
  std::size_t maxConnections = 32;
  std::chrono::milliseconds requestDeadline{10000};
  std::function<void()> beforeListen;  // tests: runs on the I/O thread first
  // Starts a handler thread running body; throws (std::system_error) when
  // the system refuses one. Empty: std::thread. Tests replace it to refuse.
  using ThreadStarter = WorkerPool::ThreadStarter;
  ThreadStarter startThread;
};

class ControlServer final {
 public:
  explicit ControlServer(ControlOptions options);
  // Stops the server if it runs.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // method is "GET" or "POST"; other methods and paths get 404. An exact
  // path is found before a prefix, a longer prefix before a shorter one.
  void addRoute(const std::string& method, const std::string& path, ControlHandler handler,
                RouteOptions options = {});
  // A peer for which check is false is closed at accept, before a byte of
  // its request is read; the check logs what it refuses. I/O thread.
  void setPeerCheck(std::function<bool(const std::string& peer)> check);

  // Binds (address reuse only, never port sharing; on Windows the port's
  // exclusive use) and starts the I/O thread. False, with nothing running, when the port cannot be bound.
  bool start();
  // Stops accepting, closes the connections that wait for a request, lets
  // the handlers in progress finish and answer, and joins every thread of
  // the server, also when the I/O thread had not begun its loop yet.
  void stop();
  // The bound port; 0 when not bound.
  int port() const { return mPort; }

 private:
  struct Impl;
  ControlOptions mOptions;
  std::unique_ptr<Impl> mImpl;
  int mPort = 0;
};
