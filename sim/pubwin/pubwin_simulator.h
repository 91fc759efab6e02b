// A stand-in for the Pubwin billing server: a TCP server speaking its framed
// protocol (a 20-byte little-endian header - magic 0xAB65AB65, 8-byte body
// length, two words - then the body). It takes every frame it receives as the
// request for the logged-on computers and answers
// {"body":[{"card_id":..,"computer_name":..,"ip":..},..]} from its list, or
// misbehaves as told (see PubwinFault). It records every request. Its own
// I/O thread runs from start() to stop().
//
// Threads: every public method may be called from any thread, but not from
// the observer callbacks, which run on the I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kqsim {

struct PubwinComputer {
  std::string name;
  std::string ip;
  std::string card;
};

// What the server does with the requests that arrive from now on.
enum class PubwinFault {
  None,
  WrongMagic,      // the answer's magic is 00 00 00 00, the rest as normal
  OversizeLength,  // a header announcing 0x400000 body bytes, and no body
  ZeroLength,      // a header announcing no body, and none
  Silence,         // no answer at all; the connection stays open
  CloseMidHeader,  // the first 10 header bytes, then the connection closes
  CloseMidBody,    // the header and half the body, then the connection closes
  Trickle,         // the normal answer one byte at a time, trickleDelay apart
};

struct PubwinRequestRecord {
  std::string bytes;         // header and body exactly as received
  bool wellFormed = false;   // right magic and the whole announced body
};

// Optional notifications, called on the I/O thread (onConnection also in
// stop(), for the connections it ends) without the simulator's lock. They
// must not call back into the simulator.
struct PubwinObserver {
  std::function<void(bool opened)> onConnection;
  std::function<void(const PubwinRequestRecord&, const std::string& outcome)> onRequest;
};

struct PubwinOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 11015;  // 0: any free port; port() tells which
  std::chrono::milliseconds trickleDelay{5};
  PubwinObserver observer;
};

class PubwinSimulator final {
 public:
  // Requests announcing more body bytes than this are refused and the
  // connection closed.
  static constexpr std::size_t kRequestLimit = 65536;

  explicit PubwinSimulator(PubwinOptions options);
  ~PubwinSimulator();  // stops
  PubwinSimulator(const PubwinSimulator&) = delete;
  PubwinSimulator& operator=(const PubwinSimulator&) = delete;

  // Listens and starts the I/O thread; after a stop() it listens on the same
  // port again. False, with the reason in *why, when it cannot listen.
  bool start(std::string* why = nullptr);
  // Closes every connection, stops listening, joins the I/O thread. The
  // list, the fault and the records are kept.
  void stop();
  bool running() const;
  // The listening port, also after stop(); before the first start() the
  // configured one.
  std::uint16_t port() const;

  void setComputers(std::vector<PubwinComputer> computers);
  void setComputer(const PubwinComputer& computer);  // replaces one of the same name
  void removeComputer(const std::string& name);
  std::vector<PubwinComputer> computers() const;
  void setFault(PubwinFault fault);
  PubwinFault fault() const;
  // Answers with this body instead of one built from the list; nothing: the
  // list again.
  void setBody(std::optional<std::string> body);
  // The body a normal answer carries now.
  std::string answerBody() const;
  // Cuts every open connection; returns how many.
  std::size_t dropConnections();

  // Every request over all connections and runs, in arrival order.
  std::vector<PubwinRequestRecord> requests() const;
  bool waitForRequestCount(std::size_t count, std::chrono::milliseconds timeout) const;
  // Connections accepted over all runs, and those open now.
  std::size_t connectionCount() const;
  std::size_t openConnectionCount() const;
  bool waitForConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForOpenConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const;

  // The header of a frame as the protocol lays it out.
  static std::string EncodeHeader(std::uint32_t magic, std::uint64_t length,
                                  std::uint32_t command = 0x7008, std::uint32_t flags = 2);

 private:
  class Impl;
  std::unique_ptr<Impl> mImpl;
};

// Fault names as the program's commands spell them: none, magic, oversize,
// zero, silence, cut-header, cut-body, trickle.
std::optional<PubwinFault> PubwinFaultNamed(const std::string& name);
const char* PubwinFaultName(PubwinFault fault);

}  // namespace kqsim
