// A stand-in for the relay service: a WebSocket server that accepts the
// adapter's link at /async_app, greets each connection with a "token"
// message, sends commands and raw texts on request and records everything it
// receives. It runs its own I/O thread from start() to stop().
//
// Threads: every public method may be called from any thread, but not from
// the observer callbacks (those run on the I/O thread, and most methods wait
// for the I/O thread). Sends go to the current connection: the latest one
// that opened and is still open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/relay/relay_messages.h"

namespace kqsim {

// One accepted connection, recorded when its opening handshake succeeds.
struct RelayConnectionInfo {
  std::string query;                          // e.g. "app_id=2009&ip=10.0.0.5"
  std::map<std::string, std::string> params;  // query split at '&' and '='; not decoded
  bool open = true;
  // Close code the peer sent, 1006 when the connection ended without a close
  // frame, 0 while open.
  int closeCode = 0;
};

// Optional notifications, called on the I/O thread after the event is
// recorded. They must not call back into the simulator.
struct RelayObserver {
  std::function<void(const RelayConnectionInfo&)> onOpen;
  std::function<void(const RelayConnectionInfo&)> onClose;
  std::function<void(const std::string& text)> onMessage;
  std::function<void(const std::string& payload)> onPong;
};

struct RelayOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port; port() tells which
  std::string keyPrefix;   // the 11 characters the ordering application shares
  bool sendToken = true;   // greet every new connection with a "token" message
  std::string nid = "1001";
  std::string token = "sim-token";
  bool tokenLineFeed = true;  // the relay ends its token message with a line feed
  // Socket receive buffer of accepted connections in bytes (the system
  // doubles it); 0 keeps the system's. Bounds what a relay that stopped
  // reading still takes in.
  int receiveBuffer = 0;
  RelayObserver observer;
};

class RelaySimulator final {
 public:
  explicit RelaySimulator(RelayOptions options);
  // Stops the server if it runs.
  ~RelaySimulator();
  RelaySimulator(const RelaySimulator&) = delete;
  RelaySimulator& operator=(const RelaySimulator&) = delete;

  // Listens and starts the I/O thread. After a stop() it listens on the port
  // it had before. False, with the reason in *why, when it cannot listen.
  bool start(std::string* why = nullptr);
  // Closes open connections with status 1001 (closing handshakes get about
  // 2 s), stops listening and joins the I/O thread. Records are kept.
  void stop();
  bool running() const;
  // The listening port (also after stop()); 0 before the first start().
  std::uint16_t port() const;

  // Nid and token of later "token" messages and of sendToken().
  void setToken(const std::string& nid, const std::string& token);

  // Sends to the current connection; false when none is open or the
  // WebSocket library refused the send.
  bool sendText(const std::string& text);
  bool sendToken();
  bool sendCommand(const RelayCommand& command);  // encrypted with the key prefix
  bool ping(const std::string& payload);
  // Close frame with this status; the closing handshake follows.
  bool closeConnection(std::uint16_t code = 1000, const std::string& reason = "");
  // Ends the TCP connection without a close frame, as a failing network would.
  // What a connection that stopped reading had not read is lost with it.
  bool dropConnection();
  // Stops reading from the current connection, as a relay that hangs would:
  // what arrives later stays unread in the socket until the connection ends
  // or resumeReading. The library finishes the read it has begun, so resume
  // only once the peer has sent since the pause: a read still pending then
  // would be doubled.
  bool pauseReading();
  bool resumeReading();

  // Everything received, in arrival order, over all connections.
  std::vector<std::string> messages() const;
  // The first message at index from or later that match accepts, waiting up
  // to timeout for it to arrive. match runs with the records locked.
  std::optional<std::string> waitForMessage(const std::function<bool(const std::string&)>& match,
                                            std::chrono::milliseconds timeout,
                                            std::size_t from = 0) const;

  std::vector<std::string> pongs() const;
  bool waitForPong(const std::string& payload, std::chrono::milliseconds timeout) const;
  // Waits until at least count pings from the peer have arrived (and been
  // answered), over all connections.
  bool waitForPingCount(std::size_t count, std::chrono::milliseconds timeout) const;

  // Every connection that opened, in order of opening, over all runs.
  std::vector<RelayConnectionInfo> connections() const;
  std::size_t connectionCount() const;
  std::size_t openConnectionCount() const;
  // Wait until at least count connections have opened / exactly count are open.
  bool waitForConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForOpenConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  class Impl;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace kqsim
