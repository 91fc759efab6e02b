// A stand-in for the billing server that our libExtendSDK.so talks to: a TCP
// server speaking the line protocol of sdk/extend_wire.h, carrying requests
// out on a BillingLedger. It can be told to fail, delay or drop the answers
// of a request type, to refuse hellos and to cut connections, and it records
// every request it receives. Its own I/O thread runs from start() to stop().
//
// Threads: every public method may be called from any thread, but not from
// the observer callbacks, which run on the I/O thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/extend_net.h"
#include "sdk/extend_wire.h"
#include "sim/billing/billing_ledger.h"

namespace kqsim {

// What the server does with the requests of one type.
struct BillingFault {
  enum class Kind { None, Error, Code, Delay, Drop };
  Kind kind = Kind::None;
  std::uint32_t code = 0;
  std::chrono::milliseconds delay{0};

  // Answers {"data":{"error":code}} without carrying the request out.
  static BillingFault error(std::uint32_t code) { return {Kind::Error, code, {}}; }
  // The library calls back with this non-zero code and no text.
  static BillingFault callbackCode(std::uint32_t code) { return {Kind::Code, code, {}}; }
  // Carried out at once, answered after the delay.
  static BillingFault delayed(std::chrono::milliseconds delay) { return {Kind::Delay, 0, delay}; }
  // Recorded, neither carried out nor answered.
  static BillingFault drop() { return {Kind::Drop, 0, {}}; }
};

struct BillingRequestRecord {
  std::uint64_t id = 0;     // the library's id on its connection
  std::optional<int> type;  // absent when the text has no integer "type"
  std::string text;         // exactly as the library sent it
};

// Optional notifications, called on the I/O thread without the simulator's
// lock. They must not call back into the simulator.
struct BillingObserver {
  std::function<void(bool opened)> onConnection;
  std::function<void(bool accepted)> onHello;  // the key itself is never passed on
  // outcome: the answer text, or what was done instead of answering at once.
  std::function<void(const BillingRequestRecord&, const std::string& outcome)> onRequest;
};

struct BillingOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 11138;  // 0: any free port; port() tells which
  std::string accessKey;       // empty: every key is accepted
  BillingObserver observer;
};

class BillingSimulator final {
 public:
  explicit BillingSimulator(BillingOptions options);
  ~BillingSimulator();  // stops
  BillingSimulator(const BillingSimulator&) = delete;
  BillingSimulator& operator=(const BillingSimulator&) = delete;

  // Listens and starts the I/O thread; after a stop() it listens on the same
  // port again. False, with the reason in *why, when it cannot listen.
  bool start(std::string* why = nullptr);
  // Closes every connection, stops listening, joins the I/O thread. The
  // state, the faults and the records are kept.
  void stop();
  bool running() const;
  // The listening port, also after stop(); before the first start() the
  // configured one.
  std::uint16_t port() const;

  // The ledger (see billing_ledger.h for the seed format).
  bool seed(const std::string& json, std::string* why = nullptr);
  bool seedFile(const std::string& path, std::string* why = nullptr);
  void setComputer(const BillingComputer& computer);
  void removeComputer(const std::string& name);
  void setMember(const BillingMember& member);
  std::vector<BillingComputer> computers() const;
  std::optional<BillingMember> member(const std::string& card) const;
  bool knowsOrder(const std::string& orderNumber) const;

  // Behaviour, for requests and hellos that arrive from now on.
  void setFault(int type, BillingFault fault);  // Kind::None restores normal answers
  void clearFaults();
  void setAccessKey(const std::string& key);  // empty: every key
  void setRefuseHello(bool refuse);           // refuse every hello whatever the key
  // Cuts every open connection as a failing network would; returns how many.
  std::size_t dropConnections();

  // Records over all connections and runs, in arrival order.
  std::vector<BillingRequestRecord> requests() const;
  // The first request at index from or later that match accepts, waiting up
  // to timeout for it. match runs with the records locked.
  std::optional<BillingRequestRecord> waitForRequest(
      const std::function<bool(const BillingRequestRecord&)>& match,
      std::chrono::milliseconds timeout, std::size_t from = 0) const;
  std::size_t acceptedHelloCount() const;
  std::size_t refusedHelloCount() const;
  std::size_t openConnectionCount() const;
  bool waitForAcceptedHelloCount(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForRefusedHelloCount(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForOpenConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    kqextend::Fd socket;
    kqextend::LineBuffer in;
    std::string out;
    bool greeted = false;
    bool closing = false;  // close once out is written
  };
  struct DelayedAnswer {
    std::chrono::steady_clock::time_point due;
    std::uint64_t connection;
    std::string line;
  };

  void run();
  bool serviceCommands();
  void acceptConnections();
  void serviceConnection(std::uint64_t id, Connection& connection, bool readable, bool writable);
  void onLine(std::uint64_t id, Connection& connection, const std::string& line);
  void onHello(Connection& connection, const std::optional<kqextend::WireMessage>& hello);
  void onRequest(std::uint64_t id, Connection& connection, const kqextend::WireMessage& request);
  void sendDueAnswers();
  std::chrono::milliseconds nextWait() const;
  void closeAll();
  void setOpenCount(std::size_t count);
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  const BillingOptions mOptions;
  kqextend::WakePipe mWake;

  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  BillingLedger mLedger;
  std::map<int, BillingFault> mFaults;
  std::string mAccessKey;
  bool mRefuseHello = false;
  bool mRunning = false;
  bool mStopRequested = false;
  std::uint64_t mDropsRequested = 0;
  std::uint64_t mDropsDone = 0;
  std::size_t mLastDropCount = 0;
  std::uint16_t mPort = 0;
  std::vector<BillingRequestRecord> mRequests;
  std::size_t mAcceptedHellos = 0;
  std::size_t mRefusedHellos = 0;
  std::size_t mOpenConnections = 0;

  // I/O thread only (the listener is set up by start() before the thread).
  kqextend::Fd mListener;
  std::map<std::uint64_t, Connection> mConnections;
  std::uint64_t mNextConnection = 1;
  std::vector<DelayedAnswer> mDelayed;

  std::thread mThread;
};

}  // namespace kqsim
