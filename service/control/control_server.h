// The local HTTP control server: binds its port, runs the accept loop on a
// listen thread of its own and hands each request to the route registered
// for it. The routes' handlers come from their owners; the library's types
// stay inside this server's source file.
//
// Threads: addRoute, setPeerCheck, start and stop on the owner's thread
// (routes before start). Handlers run on the library's request threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/control/peer_allow.h"

struct ControlRequest {
  std::string body;
  std::string peer;  // the caller's address as text
};

struct ControlResponse {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
};

using ControlHandler = std::function<ControlResponse(const ControlRequest&)>;

struct ControlOptions {
  std::string address = "0.0.0.0";
  int port = 16502;  // 0: any free port
  std::size_t keepAliveRequests = 5;
  std::size_t bodyLimit = PeerAllowList::kMaxBodyBytes;  // larger bodies get 413 unread
  std::function<void()> beforeListen;  // tests: runs on the listen thread first
};

class ControlServer final {
 public:
  explicit ControlServer(ControlOptions options);
  // Stops the server if it runs.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // method is "GET" or "POST"; other methods and paths get the library's 404.
  void addRoute(const std::string& method, const std::string& path, ControlHandler handler);
  // A peer for which check is false gets 403 and nothing of its request is
  // read or run; the check logs what it refuses.
  void setPeerCheck(std::function<bool(const std::string& peer)> check);

  // Binds (address reuse only, never port sharing) and starts the listen
  // thread. False, with nothing running, when the port cannot be bound.
  bool start();
  // Ends the accept loop, lets requests in progress finish and joins the
  // listen thread, also when the loop had not begun yet.
  void stop();
  // The bound port; 0 when not bound.
  int port() const { return mPort; }

 private:
  struct Impl;
  ControlOptions mOptions;
  std::unique_ptr<Impl> mImpl;
  int mPort = 0;
};
