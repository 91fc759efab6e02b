// The WebSocket client of the link to the relay service: plain ws://, one
// I/O thread of its own that runs every callback. It holds one URL and at
// most one connection attempt: a new attempt cancels an older one still in
// progress, so a late open can never leave sends going to the wrong place.
// The open state belongs to the connection that set it: when that one ends,
// also after a newer attempt replaced it, the state is closed again.
// It never reconnects by itself; the caller decides when.
//
// Threads: connect, setUrl, sendText and isOpen from one thread at a time
// (the link session's watchdog, or the owner before it starts); close and
// the destructor from the owner after the watchdog has ended. The client
// adds no lock of its own around the connection: the library serialises
// the work on each connection, and the link state is one atomic value.
#pragma once

#include <functional>
#include <memory>
#include <string>

class NetWebSocketClient;

// Each callback may be empty. They run on the client's I/O thread and must
// not wait for anything that thread has to do.
struct NetWebSocketCallbacks {
  std::function<void(NetWebSocketClient&)> open;   // the handshake succeeded
  std::function<void(NetWebSocketClient&)> close;  // an open connection ended
  std::function<void(NetWebSocketClient&)> fail;   // an attempt ended without opening
  // A complete data message: payload bytes and frame opcode (1 text, 2 binary).
  std::function<void(NetWebSocketClient&, const std::string& payload, int opcode)> message;
};

class NetWebSocketClient final {
 public:
  // Error number for a URL that cannot be used (bad syntax, port out of range).
  static constexpr int kInvalidUrl = 6;

  // Starts the I/O thread; no connection is made yet.
  NetWebSocketClient(std::string url, NetWebSocketCallbacks callbacks);
  // Closes an open connection, cancels a pending attempt and joins the thread.
  virtual ~NetWebSocketClient();
  NetWebSocketClient(const NetWebSocketClient&) = delete;
  NetWebSocketClient& operator=(const NetWebSocketClient&) = delete;

  // Starts an attempt to the stored URL: 0 when started, else the library's
  // error number (kInvalidUrl for an unusable URL; then no callback runs).
  int connect();
  // Closes the open connection with status 1000: 0 on success or when
  // nothing is open, else the library's error number.
  int close();
  // Queues one text frame: 0 when queued, -1 when not open, else the
  // library's error number.
  int sendText(const std::string& text);
  bool isOpen() const;
  void setUrl(const std::string& url);

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};
