/*
 * Serves a length-prefixed binary protocol over TCP: a 20-byte header and a body come in, and a
 * JSON list of computers, a replacement text or a deliberate fault goes out. start() binds, queues
 * the first accept and runs one io_context on one thread; Accept makes a Session per connection,
 * which goes from readHeader through readBody to answer and back. Settings, records and counters
 * live in ServerState under mLock, and sessions reach them through its on... hooks. Sockets and
 * the session map belong to the I/O thread until stop() has joined it. Where both locks are
 * needed, mControlLock is taken before mLock.
 */
#include "sim/pubwin/pubwin_simulator.h"

#include <asio.hpp>
#include <json/json.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/json.h"

namespace kqsim {

namespace {

using asio::ip::tcp;

// Travels little-endian, so the bytes on the wire are 65 AB 65 AB.
constexpr std::uint32_t kMagic = 0xAB65AB65;
// 4194304 bytes, announced in a header that no body follows.
constexpr std::uint64_t kOversizeLength = 0x400000;
// Magic 4, length 8, command 4 and flags 4 bytes, as EncodeHeader writes them.
constexpr std::size_t kHeaderSize = 20;
// Ends inside the length field: the whole magic and 6 of the 8 length bytes are sent.
constexpr std::size_t kCutHeaderBytes = 10;
// How long dropConnections() waits for the I/O thread to carry it out.
constexpr auto kCommandWait = std::chrono::seconds(5);

struct FaultName {
  PubwinFault fault;
  const char* name;
};

// Serves both directions, PubwinFaultNamed and PubwinFaultName. A new fault needs an entry here
// and a case in Session::answer().
constexpr FaultName kFaultNames[] = {
    {PubwinFault::None, "none"},           {PubwinFault::WrongMagic, "magic"},
    {PubwinFault::OversizeLength, "oversize"}, {PubwinFault::ZeroLength, "zero"},
    {PubwinFault::Silence, "silence"},     {PubwinFault::CloseMidHeader, "cut-header"},
    {PubwinFault::CloseMidBody, "cut-body"}, {PubwinFault::Trickle, "trickle"},
};

// Starts at the last byte, the most significant one, and shifts it up as the lower ones follow: 2C
// 01 gives 0x012C = 300. count may be at most 8.
std::uint64_t LittleEndian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// Appends exactly count bytes, lowest first, padding with zeros: 300 in 4 bytes becomes 2C 01 00
// 00.
void PutLittleEndian(std::string& out, std::uint64_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The array is created explicitly so that an empty list still gives "body": [] rather than null.
std::string BuildBody(const std::vector<PubwinComputer>& computers) {
  Json::Value body(Json::arrayValue);
  for (const PubwinComputer& computer : computers) {
    Json::Value element(Json::objectValue);
    element["card_id"] = computer.card;
    element["computer_name"] = computer.name;
    element["ip"] = computer.ip;
    body.append(element);
  }
  Json::Value root(Json::objectValue);
  root["body"] = body;
  return WriteJson(root);
}

class Session;

// One run of the server, from start() to stop(). The sessions are declared
// first so that they outlive the context, whose destruction ends them.
struct PubwinRun {
  // Weak, so that the map does not keep a session alive; the handlers of its pending operations do
  // that. A session removes its own entry in its destructor.
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;  // I/O thread only
  std::uint64_t nextId = 1;
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

// Holds what outlives a single run: settings, records and counters stay through stop() and a new
// start(), while mRun is replaced. Fields from mComputers to mRun are guarded by mLock.
class ServerState {
 public:
  explicit ServerState(PubwinOptions options) : mOptions(std::move(options)), mPort(mOptions.port) {}

  // Fault and body are copied together under one lock, so a setting changed while the answer is
  // being sent does not affect it.
  struct Answer {
    PubwinFault fault;
    std::string body;
  };

  // I/O thread: a request arrived; records it and tells how to answer.
  Answer onRequest(PubwinRequestRecord record);
  // For a request with a bad header or a body that broke off: it is recorded, but gets no answer.
  void onRefused(PubwinRequestRecord record);
  void onOpened();
  void onClosed();

  // done runs with mLock held, so it reads the fields directly and must not call a method that
  // locks mLock again. False when the time runs out first. Whatever changes a waited-for field has
  // to notify mChanged.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, timeout, done);
  }
  // The caller holds mLock. A set mBody wins even when it is an empty string.
  std::string bodyLocked() const { return mBody ? *mBody : BuildBody(mComputers); }

  const PubwinOptions mOptions;
  std::mutex mControlLock;  // start, stop and dropConnections one at a time

  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  std::vector<PubwinComputer> mComputers;
  PubwinFault mFault = PubwinFault::None;
  std::optional<std::string> mBody;
  std::vector<PubwinRequestRecord> mRequests;
  std::size_t mConnections = 0;
  std::size_t mOpenConnections = 0;
  // The wanted port until the first start(), then the one really bound; it is kept after stop() so
  // that the next start() listens on the same port.
  std::uint16_t mPort;
  // Non-null from a successful start() until stop() has joined the thread; running() tests just
  // this.
  std::unique_ptr<PubwinRun> mRun;

  std::thread mThread;
};

// One accepted connection; it lives as long as an operation of its own is
// pending.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerState& sim, PubwinRun& run, tcp::socket socket, std::uint64_t id)
      : mSim(sim), mRun(run), mSocket(std::move(socket)), mTimer(run.io), mId(id) {
    mSim.onOpened();
  }
  // Runs on the I/O thread when the last handler lets go, or on the thread in stop() when the
  // context is destroyed with operations pending. Both mRun.sessions and mSim must still exist
  // then.
  ~Session() {
    mRun.sessions.erase(mId);
    mSim.onClosed();
  }

  void readHeader();
  void cut();

 private:
  void readBody(std::size_t length);
  void answer();
  void writeThen(std::string bytes, void (Session::*next)());
  void trickle(std::shared_ptr<const std::string> bytes, std::size_t offset);
  PubwinRequestRecord received(std::size_t bodyBytes, bool wellFormed) const;

  ServerState& mSim;
  PubwinRun& mRun;
  tcp::socket mSocket;
  asio::steady_timer mTimer;
  const std::uint64_t mId;
  // Header and body are members because the asynchronous reads write into them after the starting
  // method has returned.
  unsigned char mHeader[kHeaderSize] = {};
  std::string mBody;
};

// bodyBytes is what really arrived: readBody sizes mBody in advance and fills it with zeros. If
// 100 bytes were announced and 30 came, the record holds 20 + 30 = 50 bytes.
PubwinRequestRecord Session::received(std::size_t bodyBytes, bool wellFormed) const {
  PubwinRequestRecord record;
  record.bytes.assign(reinterpret_cast<const char*>(mHeader), kHeaderSize);
  record.bytes += mBody.substr(0, bodyBytes);
  record.wellFormed = wellFormed;
  return record;
}

// The captured self keeps the session alive while the read is pending; a handler that starts
// nothing new lets it end. The handler sees success only with all 20 bytes in, so a connection
// closed within the header leaves no record.
void Session::readHeader() {
  auto self = shared_from_this();
  asio::async_read(mSocket, asio::buffer(mHeader), [self](const asio::error_code& error, std::size_t) {
    if (error) return;  // closed, cut or stopped: the session ends
    // The magic is at offset 0 and the length at 4; the last 8 header bytes are recorded but not
    // checked.
    const std::uint32_t magic = static_cast<std::uint32_t>(LittleEndian(self->mHeader, 4));
    const std::uint64_t length = LittleEndian(self->mHeader + 4, 8);
    // The 64-bit length is checked before it is narrowed to size_t and used to size the buffer, so
    // a huge announced length allocates nothing.
    if (magic != kMagic || length > PubwinSimulator::kRequestLimit) {
      self->mBody.clear();
      self->mSim.onRefused(self->received(0, false));
      self->cut();
      return;
    }
    self->readBody(static_cast<std::size_t>(length));
  });
}

// A length of 0 is valid: the read completes at once and the request is answered.
void Session::readBody(std::size_t length) {
  mBody.assign(length, '\0');
  auto self = shared_from_this();
  asio::async_read(mSocket, asio::buffer(mBody), [self](const asio::error_code& error, std::size_t bytes) {
    if (error) {
      self->mSim.onRefused(self->received(bytes, false));
      return;
    }
    self->answer();
  });
}

// The request is recorded before any byte of the answer is sent, so a client that has its answer
// will find the request in requests(). Apart from the two cut cases, the connection stays open and
// the next header is read.
void Session::answer() {
  const ServerState::Answer how = mSim.onRequest(received(mBody.size(), true));
  const std::string frame = PubwinSimulator::EncodeHeader(kMagic, how.body.size()) + how.body;
  switch (how.fault) {
    case PubwinFault::None: return writeThen(frame, &Session::readHeader);
    case PubwinFault::WrongMagic:
      return writeThen(PubwinSimulator::EncodeHeader(0, how.body.size()) + how.body, &Session::readHeader);
    case PubwinFault::OversizeLength:
      // Only the header is sent; the client is left waiting for 4 MiB that do not come.
      return writeThen(PubwinSimulator::EncodeHeader(kMagic, kOversizeLength), &Session::readHeader);
    case PubwinFault::ZeroLength:
      return writeThen(PubwinSimulator::EncodeHeader(kMagic, 0), &Session::readHeader);
    // The request is recorded and gets no bytes back, yet a further request on this connection is
    // still read.
    case PubwinFault::Silence: return readHeader();
    case PubwinFault::CloseMidHeader: return writeThen(frame.substr(0, kCutHeaderBytes), &Session::cut);
    case PubwinFault::CloseMidBody:
      // The header announces the full length but half the body follows, rounded down: of 101 bytes
      // 50 are sent, 70 with the header. An empty body leaves just the whole header.
      return writeThen(frame.substr(0, kHeaderSize + how.body.size() / 2), &Session::cut);
    case PubwinFault::Trickle: return trickle(std::make_shared<const std::string>(frame), 0);
  }
}

// asio::buffer only points at the bytes, so the handler holds data until the write is over. next
// runs after a complete write, so a cut comes after the partial answer was handed to the socket;
// on an error the session ends.
void Session::writeThen(std::string bytes, void (Session::*next)()) {
  auto data = std::make_shared<const std::string>(std::move(bytes));
  auto self = shared_from_this();
  asio::async_write(mSocket, asio::buffer(*data),
                    [self, data, next](const asio::error_code& error, std::size_t) {
                      if (!error) ((*self).*next)();
                    });
}

// Sends one byte, waits trickleDelay, then calls itself with the next offset. The wait also
// follows the last byte: a 120-byte frame at 10 ms takes about 1.2 s before the next header is
// read.
void Session::trickle(std::shared_ptr<const std::string> bytes, std::size_t offset) {
  if (offset == bytes->size()) return readHeader();
  auto self = shared_from_this();
  asio::async_write(mSocket, asio::buffer(bytes->data() + offset, 1),
                    [self, bytes, offset](const asio::error_code& error, std::size_t) {
                      if (error) return;
                      self->mTimer.expires_after(self->mSim.mOptions.trickleDelay);
                      self->mTimer.async_wait([self, bytes, offset](const asio::error_code& waited) {
                        // cut() cancels the timer, which arrives here as an error and ends the
                        // chain. If the timer had already expired, the next write fails on the
                        // closed socket instead.
                        if (!waited) self->trickle(bytes, offset + 1);
                      });
                    });
}

// Call on the I/O thread. Closing makes pending operations finish with an error; their handlers
// then start nothing new, and the session is destroyed with the last of them. Errors are ignored
// because the peer may be gone already.
void Session::cut() {
  asio::error_code ignored;
  mTimer.cancel();
  mSocket.shutdown(tcp::socket::shutdown_both, ignored);
  mSocket.close(ignored);
}

// Each accepted connection queues the next accept, so one is pending at a time. sim and run are
// held by reference and must outlive the handlers in the context.
void Accept(ServerState& sim, PubwinRun& run) {
  run.acceptor.async_accept([&sim, &run](const asio::error_code& error, tcp::socket socket) {
    if (error) return;  // the acceptor closed
    const std::uint64_t id = run.nextId++;
    auto session = std::make_shared<Session>(sim, run, std::move(socket), id);
    // Entered here so that dropConnections() can find it.
    run.sessions[id] = session;
    session->readHeader();
    Accept(sim, run);
  });
}

// Each step runs only while error is clear, so *why gets the message of the first failure. An
// address must be numeric, as make_address resolves no host names.
bool Listen(PubwinRun& run, const std::string& address, std::uint16_t port, std::string* why) {
  asio::error_code error;
  const asio::ip::address ip = asio::ip::make_address(address, error);
  const tcp::endpoint endpoint(ip, port);
  if (!error) run.acceptor.open(endpoint.protocol(), error);
  // Has to come before bind; it lets a restart take the same port while old connections still
  // linger in the system.
  if (!error) run.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) run.acceptor.bind(endpoint, error);
  if (!error) run.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error && why != nullptr) *why = error.message();
  return !error;
}

ServerState::Answer ServerState::onRequest(PubwinRequestRecord record) {
  Answer how;
  {
    std::lock_guard<std::mutex> lock(mLock);
    how = {mFault, bodyLocked()};
    mRequests.push_back(record);
    mChanged.notify_all();
  }
  // Called after mLock is released, so an observer may use the getters; with the lock still held
  // that would deadlock.
  if (mOptions.observer.onRequest) {
    const std::string outcome = how.fault == PubwinFault::None
                                    ? "answered " + how.body
                                    : std::string("fault ") + PubwinFaultName(how.fault);
    mOptions.observer.onRequest(record, outcome);
  }
  return how;
}

void ServerState::onRefused(PubwinRequestRecord record) {
  {
    std::lock_guard<std::mutex> lock(mLock);
    mRequests.push_back(record);
    mChanged.notify_all();
  }
  if (mOptions.observer.onRequest) mOptions.observer.onRequest(record, "refused: not a whole request");
}

void ServerState::onOpened() {
  {
    std::lock_guard<std::mutex> lock(mLock);
    ++mConnections;
    ++mOpenConnections;
    mChanged.notify_all();
  }
  if (mOptions.observer.onConnection) mOptions.observer.onConnection(true);
}

// Takes mLock, which is why sessions must not be destroyed while that lock is held.
void ServerState::onClosed() {
  {
    std::lock_guard<std::mutex> lock(mLock);
    --mOpenConnections;
    mChanged.notify_all();
  }
  if (mOptions.observer.onConnection) mOptions.observer.onConnection(false);
}

}  // namespace

// Makes the file-local ServerState the base of the hidden implementation, so that Session and
// Accept can work on it directly.
class PubwinSimulator::Impl final : public ServerState {
 public:
  using ServerState::ServerState;
};

PubwinSimulator::PubwinSimulator(PubwinOptions options)
    : mImpl(std::make_unique<Impl>(std::move(options))) {}

// The thread must be joined before it is destroyed, or the program would terminate.
PubwinSimulator::~PubwinSimulator() { stop(); }

// Returns true without doing anything when already running. If listening fails, the new run is
// dropped and the state stays as it was.
bool PubwinSimulator::start(std::string* why) {
  std::lock_guard<std::mutex> control(mImpl->mControlLock);
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  if (mImpl->mRun) return true;
  auto run = std::make_unique<PubwinRun>();
  if (!Listen(*run, mImpl->mOptions.address, mImpl->mPort, why)) return false;
  // With port 0 this is the number the system picked; later starts ask for it again.
  mImpl->mPort = run->acceptor.local_endpoint().port();
  // Queued before the thread starts, because io.run() returns at once when there is no work.
  Accept(*mImpl, *run);
  mImpl->mRun = std::move(run);
  mImpl->mThread = std::thread([io = &mImpl->mRun->io] { io->run(); });
  return true;
}

void PubwinSimulator::stop() {
  std::lock_guard<std::mutex> control(mImpl->mControlLock);
  std::unique_ptr<PubwinRun> run;
  {
    std::lock_guard<std::mutex> lock(mImpl->mLock);
    if (!mImpl->mRun) return;
    // Makes run() return without waiting for pending operations; their handlers are not called but
    // destroyed with the run.
    mImpl->mRun->io.stop();
  }
  // Joined without mLock: a handler still running may be waiting for that lock in one of the
  // hooks, and neither side could go on. mControlLock keeps a second stop() or a start() out
  // meanwhile.
  mImpl->mThread.join();
  {
    std::lock_guard<std::mutex> lock(mImpl->mLock);
    run = std::move(mImpl->mRun);
  }
  // Without the lock: the sessions that end here report their close.
  run.reset();
}

bool PubwinSimulator::running() const {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  return mImpl->mRun != nullptr;
}

std::uint16_t PubwinSimulator::port() const {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  return mImpl->mPort;
}

void PubwinSimulator::setComputers(std::vector<PubwinComputer> computers) {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  mImpl->mComputers = std::move(computers);
}

// An entry of the same name is replaced in its place, so the order of the list stays; a new name
// goes to the end.
void PubwinSimulator::setComputer(const PubwinComputer& computer) {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  auto& list = mImpl->mComputers;
  const auto same = std::find_if(list.begin(), list.end(),
                                 [&](const PubwinComputer& c) { return c.name == computer.name; });
  if (same == list.end()) {
    list.push_back(computer);
  } else {
    *same = computer;
  }
}

// Removes every entry of that name, since setComputers() accepts duplicates; an unknown name
// changes nothing.
void PubwinSimulator::removeComputer(const std::string& name) {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  auto& list = mImpl->mComputers;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const PubwinComputer& c) { return c.name == name; }),
             list.end());
}

std::vector<PubwinComputer> PubwinSimulator::computers() const {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  return mImpl->mComputers;
}

// Read afresh for each request, so connections already open show the fault from their next request
// on.
void PubwinSimulator::setFault(PubwinFault fault) {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  mImpl->mFault = fault;
}

PubwinFault PubwinSimulator::fault() const {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  return mImpl->mFault;
}

void PubwinSimulator::setBody(std::optional<std::string> body) {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  mImpl->mBody = std::move(body);
}

std::string PubwinSimulator::answerBody() const {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  return mImpl->bodyLocked();
}

// Returns how many sessions were told to close, or 0 when the server is not running or the I/O
// thread did not get to it in time. mControlLock is held to the end so that stop() cannot destroy
// the run during the wait. Do not call it from an observer on the I/O thread, which would be
// waiting for itself.
std::size_t PubwinSimulator::dropConnections() {
  std::lock_guard<std::mutex> control(mImpl->mControlLock);
  PubwinRun* run = nullptr;
  {
    std::lock_guard<std::mutex> lock(mImpl->mLock);
    run = mImpl->mRun.get();
  }
  if (run == nullptr) return 0;
  // Shared with the handler, which may still set the value after this method has given up waiting.
  auto done = std::make_shared<std::promise<std::size_t>>();
  std::future<std::size_t> cut = done->get_future();
  // Posted because sockets and the session map may be touched on the I/O thread only.
  asio::post(run->io, [run, done] {
    // Held apart from the map, which a session leaves when it ends.
    std::vector<std::shared_ptr<Session>> open;
    for (auto& entry : run->sessions) {
      if (auto session = entry.second.lock()) open.push_back(std::move(session));
    }
    // The sessions end a little later, when their failed operations are handled, so
    // openConnectionCount() can lag behind; waitForOpenConnectionCount(0) waits for that.
    for (const auto& session : open) session->cut();
    done->set_value(open.size());
  });
  return cut.wait_for(kCommandWait) == std::future_status::ready ? cut.get() : 0;
}

std::vector<PubwinRequestRecord> PubwinSimulator::requests() const {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  return mImpl->mRequests;
}

// Counts over all runs, so count includes requests from before a restart.
bool PubwinSimulator::waitForRequestCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return mImpl->waitUntil([&] { return mImpl->mRequests.size() >= count; }, timeout);
}

std::size_t PubwinSimulator::connectionCount() const {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  return mImpl->mConnections;
}

std::size_t PubwinSimulator::openConnectionCount() const {
  std::lock_guard<std::mutex> lock(mImpl->mLock);
  return mImpl->mOpenConnections;
}

bool PubwinSimulator::waitForConnectionCount(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
  return mImpl->waitUntil([&] { return mImpl->mConnections >= count; }, timeout);
}

// Tests for equality, unlike the other two waits, because this number also falls; a value that is
// held only briefly can be missed.
bool PubwinSimulator::waitForOpenConnectionCount(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
  return mImpl->waitUntil([&] { return mImpl->mOpenConnections == count; }, timeout);
}

// Always gives 20 bytes: magic at 0, length at 4, command at 12, flags at 16. length is written as
// given and not checked against a body, which is what the faults use.
std::string PubwinSimulator::EncodeHeader(std::uint32_t magic, std::uint64_t length,
                                          std::uint32_t command, std::uint32_t flags) {
  std::string header;
  PutLittleEndian(header, magic, 4);
  PutLittleEndian(header, length, 8);
  PutLittleEndian(header, command, 4);
  PutLittleEndian(header, flags, 4);
  return header;
}

// The match is exact, including case; nullopt for an unknown name.
std::optional<PubwinFault> PubwinFaultNamed(const std::string& name) {
  for (const FaultName& entry : kFaultNames) {
    if (name == entry.name) return entry.fault;
  }
  return std::nullopt;
}

const char* PubwinFaultName(PubwinFault fault) {
  for (const FaultName& entry : kFaultNames) {
    if (entry.fault == fault) return entry.name;
  }
  return "";
}

}  // namespace kqsim
