// The WebSocket client of the link to the relay service: plain ws://, one
// I/O thread of its own that runs every callback. It holds one URL and at
// most one connection attempt: a new attempt cancels an older one still in
// progress, so a late open can never leave sends going to the wrong place.
// The open state belongs to the connection that set it: when that one ends,
// also after a newer attempt replaced it, the state is closed again.
// It never reconnects by itself; the caller decides when. It does notice a
// relay that stops answering while the connection stays up (a frozen
// process, a cable pulled behind a switch): it pings every
// NetWebSocketKeepAlive::pingPeriod and cuts a connection that has not
// answered within its pongTimeout, which then reports close like any other
// end.
// What it hands to a connection is bounded: while the connection holds
// kSendWindow bytes or more not yet written to its socket, sendText refuses
// with kWindowFull and the writable callback tells when it has room again,
// so a cut loses at most that window rather than a whole backlog.
//
// Threads: connect, setUrl, sendText and isOpen from one thread at a time
// (the link session's watchdog, or the owner before it starts); close and
// the destructor from the owner after the watchdog has ended. The link state
// is one atomic value; one lock guards the URL and the current attempt
// (taken also on the I/O thread), and each connection's send window has a
// lock of its own that keeps sends and closes apart from the I/O thread's
// reads of what the connection has not yet written.
#pragma once

#include <chrono>
#include <cstddef>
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
  // The connection holds less than kSendWindow again after a send was
  // refused with kWindowFull.
  std::function<void(NetWebSocketClient&)> writable;
  // The relay left a ping unanswered: the connection is being cut, and
  // close follows.
  std::function<void(NetWebSocketClient&)> unanswered;
};

// How the client watches an open connection for a relay that went silent.
struct NetWebSocketKeepAlive {
  static constexpr std::chrono::milliseconds kPingPeriod{30000};
  static constexpr std::chrono::milliseconds kPongTimeout{10000};

  std::chrono::milliseconds pingPeriod = kPingPeriod;  // from one ping to the next; 0: none
  std::chrono::milliseconds pongTimeout = kPongTimeout;  // at most pingPeriod
};

class NetWebSocketClient final {
 public:
  // Error number for a URL that cannot be used (bad syntax, port out of range).
  static constexpr int kInvalidUrl = 6;
  // sendText results other than the library's error numbers: nothing sent.
  static constexpr int kNotOpen = -1;
  static constexpr int kWindowFull = -2;
  // The library's number for a send on a connection that is no longer open
  // (the state may still read open until the close callback has run).
  static constexpr int kConnectionNotOpen = 9;
  // The library's number for a text refused for its size.
  static constexpr int kTextTooLarge = 4;

  // Bytes a connection may hold not yet written to its socket before
  // sendText stops handing texts to it.
  static constexpr std::size_t kSendWindow = 64 * 1024;
  // The largest message the relay accepts (the WebSocket library's default
  // on both ends); a larger text would only end the connection there.
  static constexpr std::size_t kMaxTextBytes = 32000000;
  // The operating system's send buffer of the link's socket, so that what
  // waits there is bounded too.
  static constexpr int kSocketSendBuffer = 64 * 1024;

  // True when a failed send says nothing about the text: the connection was
  // gone, and the same text may go through after a reconnect.
  static bool isLinkFailure(int result) {
    return result == kNotOpen || result == kConnectionNotOpen;
  }

  // Starts the I/O thread; no connection is made yet.
  NetWebSocketClient(std::string url, NetWebSocketCallbacks callbacks,
                     NetWebSocketKeepAlive keepAlive = {});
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
  // Hands one text frame to the connection: 0 when handed over, kNotOpen
  // when not open, kWindowFull while the connection holds kSendWindow bytes
  // or more (the writable callback follows), kTextTooLarge above
  // kMaxTextBytes, else the library's error number (for example when it
  // refuses a text that is not valid UTF-8). Nothing is sent unless 0.
  int sendText(const std::string& text);
  bool isOpen() const;
  void setUrl(const std::string& url);

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};
