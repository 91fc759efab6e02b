#include "service/control/control_server.h"

#include <httplib.h>

#include <future>
#include <thread>

#include "common/logger.h"
#include "platform/platform.h"

namespace {

constexpr auto kStopRetry = std::chrono::milliseconds(5);

void Answer(const ControlResponse& response, httplib::Response& out) {
  out.status = response.status;
  out.set_content(response.body, response.contentType.c_str());
}

}  // namespace

struct ControlServer::Impl {
  httplib::Server server;
  std::function<bool(const std::string&)> peerCheck;
  std::future<void> listenTask;
};

ControlServer::ControlServer(ControlOptions options)
    : mOptions(std::move(options)), mImpl(std::make_unique<Impl>()) {
  httplib::Server& server = mImpl->server;
  server.set_keep_alive_max_count(mOptions.keepAliveRequests);
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(mOptions.bodyLimit);
  // The library's default also sets SO_REUSEPORT, which would let another
  // process bind our port beside us and take some of our requests.
  server.set_socket_options([](socket_t socket) { platform::AllowAddressReuse(socket); });
  server.set_pre_routing_handler([impl = mImpl.get()](const httplib::Request& request,
                                                      httplib::Response& response) {
    if (!impl->peerCheck || impl->peerCheck(request.remote_addr)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Answer({403, "forbidden"}, response);
    // The body was not read, so it must not be taken for a next request.
    response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::addRoute(const std::string& method, const std::string& path,
                             ControlHandler handler) {
  auto serve = [handler = std::move(handler)](const httplib::Request& request,
                                              httplib::Response& response) {
    Answer(handler(ControlRequest{request.body, request.remote_addr}), response);
  };
  if (method == "GET") {
    mImpl->server.Get(path, std::move(serve));
  } else {
    mImpl->server.Post(path, std::move(serve));
  }
}

void ControlServer::setPeerCheck(std::function<bool(const std::string&)> check) {
  mImpl->peerCheck = std::move(check);
}

bool ControlServer::start() {
  httplib::Server& server = mImpl->server;
  if (mOptions.port == 0) {
    mPort = server.bind_to_any_port(mOptions.address);
  } else if (server.bind_to_port(mOptions.address, mOptions.port)) {
    mPort = mOptions.port;
  }
  if (mPort <= 0) {
    mPort = 0;
    LogMessage(Warning, "local http server cannot listen on port {}.", mOptions.port);
    return false;
  }
  mImpl->listenTask = std::async(std::launch::async, [this] {
    if (mOptions.beforeListen) mOptions.beforeListen();
    mImpl->server.listen_after_bind();
  });
  return true;
}

void ControlServer::stop() {
  if (!mImpl->listenTask.valid()) return;
  // The library ignores a stop until its accept loop runs, so ask again
  // until the listen thread has ended.
  do {
    mImpl->server.stop();
  } while (mImpl->listenTask.wait_for(kStopRetry) != std::future_status::ready);
  mImpl->listenTask.get();
}
