/*
 * Runs a TCP server on one I/O thread while other threads steer and watch it through state guarded
 * by mLock. Each round of run() obeys stop and drop commands, queues due answers, polls, accepts,
 * then reads and writes connections. A received line passes from serviceConnection() through
 * onLine() to onHello() or onRequest(), which append answers to the connection's out buffer. The
 * connection map belongs to the I/O thread, so other threads leave commands under mLock and wake
 * it through mWake. mChanged is signalled when counts or records change or the server stops, and
 * the waiting methods sleep on it.
 */
#include "sim/billing/billing_simulator.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

namespace kqsim {

namespace {

using Clock = std::chrono::steady_clock;
using kqextend::IoStatus;
using kqextend::WireMessage;
using kqextend::WireOp;

// How long dropConnections() waits for the I/O thread to carry it out.
constexpr auto kCommandWait = std::chrono::seconds(5);

// The id ties the line to its request, which matters because a delayed answer can leave after the
// answers to later requests.
std::string AnswerLine(std::uint64_t id, const std::string& text, std::uint32_t code) {
  WireMessage answer;
  answer.op = WireOp::Answer;
  answer.id = id;
  answer.text = text;
  answer.code = code;
  return kqextend::EncodeWire(answer);
}

}  // namespace

// mOptions is declared before the other members, so it is ready when the key and port are copied
// from it. The copies are needed because mOptions is const, while setAccessKey() and start()
// change these two values.
BillingSimulator::BillingSimulator(BillingOptions options)
    : mOptions(std::move(options)), mAccessKey(mOptions.accessKey), mPort(mOptions.port) {}

BillingSimulator::~BillingSimulator() { stop(); }

// Holds mLock throughout, so the new thread cannot get past its first serviceCommands() before the
// state is complete. A call while running succeeds and changes nothing.
bool BillingSimulator::start(std::string* why) {
  std::lock_guard<std::mutex> lock(mLock);
  if (mRunning) return true;
  mListener = kqextend::ListenTcp(mOptions.address, mPort, why);
  if (!mListener.valid()) return false;
  // Storing the real port makes a configured 0 permanent: if the system picks 40001, the next
  // start() asks for 40001 again.
  mPort = kqextend::LocalPort(mListener);
  mStopRequested = false;
  mRunning = true;
  mThread = std::thread([this] { run(); });
  return true;
}

void BillingSimulator::stop() {
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (!mRunning) return;
    mStopRequested = true;
  }
  // The I/O thread may be asleep in its poll, where it cannot see mStopRequested.
  mWake.notify();
  // Joined without mLock, because the I/O thread takes that lock in serviceCommands() and
  // closeAll() on its way out; holding it here would deadlock.
  mThread.join();
  std::lock_guard<std::mutex> lock(mLock);
  mRunning = false;
  // Ends a dropConnections() call that is still waiting for its ticket, since its condition also
  // tests mRunning.
  mChanged.notify_all();
}

bool BillingSimulator::running() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mRunning;
}

std::uint16_t BillingSimulator::port() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mPort;
}

bool BillingSimulator::seed(const std::string& json, std::string* why) {
  std::lock_guard<std::mutex> lock(mLock);
  return mLedger.seed(json, why);
}

bool BillingSimulator::seedFile(const std::string& path, std::string* why) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (why) *why = "cannot read " + path;
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // seed() takes mLock itself and the mutex is not recursive, so this method must not hold it. The
  // file is read before the lock is taken and does not hold up the I/O thread.
  return seed(text, why);
}

void BillingSimulator::setComputer(const BillingComputer& computer) {
  std::lock_guard<std::mutex> lock(mLock);
  mLedger.setComputer(computer);
}

void BillingSimulator::removeComputer(const std::string& name) {
  std::lock_guard<std::mutex> lock(mLock);
  mLedger.removeComputer(name);
}

void BillingSimulator::setMember(const BillingMember& member) {
  std::lock_guard<std::mutex> lock(mLock);
  mLedger.setMember(member);
}

std::vector<BillingComputer> BillingSimulator::computers() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mLedger.computers();
}

std::optional<BillingMember> BillingSimulator::member(const std::string& card) const {
  std::lock_guard<std::mutex> lock(mLock);
  return mLedger.member(card);
}

bool BillingSimulator::knowsOrder(const std::string& orderNumber) const {
  std::lock_guard<std::mutex> lock(mLock);
  return mLedger.knowsOrder(orderNumber);
}

void BillingSimulator::setFault(int type, BillingFault fault) {
  std::lock_guard<std::mutex> lock(mLock);
  // The map holds only active faults, so a type without an entry gets normal answers. A new fault
  // for a type replaces the earlier one.
  if (fault.kind == BillingFault::Kind::None) {
    mFaults.erase(type);
  } else {
    mFaults[type] = fault;
  }
}

void BillingSimulator::clearFaults() {
  std::lock_guard<std::mutex> lock(mLock);
  mFaults.clear();
}

void BillingSimulator::setAccessKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mLock);
  mAccessKey = key;
}

void BillingSimulator::setRefuseHello(bool refuse) {
  std::lock_guard<std::mutex> lock(mLock);
  mRefuseHello = refuse;
}

// Hands the drop to the I/O thread, which alone may touch mConnections, and waits for its count.
// Returns 0 when the server is not running, or when it stops or the wait runs out before the drop
// is done.
std::size_t BillingSimulator::dropConnections() {
  std::unique_lock<std::mutex> lock(mLock);
  if (!mRunning) return 0;
  // One pass can serve several callers: with tickets 1 and 2 issued before it, mDropsDone goes
  // from 0 to 2 and both callers return the same count.
  const std::uint64_t ticket = ++mDropsRequested;
  mWake.notify();
  // The wait releases mLock, without which the I/O thread could not carry out the drop.
  mChanged.wait_for(lock, kCommandWait, [&] { return mDropsDone >= ticket || !mRunning; });
  return mDropsDone >= ticket ? mLastDropCount : 0;
}

std::vector<BillingRequestRecord> BillingSimulator::requests() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mRequests;
}

// Rescans the records from index from at each wake-up and copies the match while mLock is held, as
// mRequests may reallocate afterwards. Passing an earlier requests().size() as from skips the
// older records. match must not call the simulator, because mLock is already taken.
std::optional<BillingRequestRecord> BillingSimulator::waitForRequest(
    const std::function<bool(const BillingRequestRecord&)>& match,
    std::chrono::milliseconds timeout, std::size_t from) const {
  std::optional<BillingRequestRecord> found;
  waitUntil(
      [&] {
        for (std::size_t i = from; i < mRequests.size(); ++i) {
          if (match(mRequests[i])) {
            found = mRequests[i];
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::size_t BillingSimulator::acceptedHelloCount() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mAcceptedHellos;
}

std::size_t BillingSimulator::refusedHelloCount() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mRefusedHellos;
}

std::size_t BillingSimulator::openConnectionCount() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mOpenConnections;
}

bool BillingSimulator::waitForAcceptedHelloCount(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return mAcceptedHellos >= count; }, timeout);
}

bool BillingSimulator::waitForRefusedHelloCount(std::size_t count,
                                                std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return mRefusedHellos >= count; }, timeout);
}

bool BillingSimulator::waitForOpenConnectionCount(std::size_t count,
                                                  std::chrono::milliseconds timeout) const {
  // Tests for equality because this count also falls, while the two hello counts only grow and can
  // be tested with >=.
  return waitUntil([&] { return mOpenConnections == count; }, timeout);
}

// done runs with mLock held.
bool BillingSimulator::waitUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) const {
  // The condition is tested before the first sleep, so one that already holds returns at once, and
  // again at the timeout, whose result is returned.
  std::unique_lock<std::mutex> lock(mLock);
  return mChanged.wait_for(lock, timeout, done);
}

void BillingSimulator::run() {
  while (serviceCommands()) {
    // Done before the poll set is built, so a connection that just received a due answer is also
    // polled for writing in this round.
    sendDueAnswers();
    kqextend::PollSet poll;
    // The order of these two calls fixes the indexes 0 and 1 that are tested after the wait.
    poll.add(mWake.readFd(), true, false);
    poll.add(mListener.get(), true, false);
    std::vector<std::pair<std::uint64_t, std::size_t>> indexes;
    for (auto& [id, connection] : mConnections) {
      // Write interest is set only while output is pending; an idle socket is nearly always
      // writable and would keep the loop spinning. A closing connection is no longer read.
      indexes.emplace_back(id, poll.add(connection.socket.get(), !connection.closing,
                                        !connection.out.empty()));
    }
    poll.wait(nextWait());
    if (poll.readable(0)) mWake.drain();
    if (poll.readable(1)) acceptConnections();
    // Walks the ids noted before the poll, not the map: connections accepted in this round have no
    // poll index yet. serviceConnection() erases at most the id it is given, so at() finds the
    // later ones.
    for (const auto& [id, index] : indexes) {
      serviceConnection(id, mConnections.at(id), poll.readable(index), poll.writable(index));
    }
  }
  closeAll();
  mListener.reset();
}

// False when the thread is to stop. Carries out a requested drop.
bool BillingSimulator::serviceCommands() {
  std::lock_guard<std::mutex> lock(mLock);
  if (mStopRequested) return false;
  // A single pass settles all tickets issued so far. Delayed answers go too, as their connections
  // no longer exist.
  if (mDropsDone < mDropsRequested) {
    mLastDropCount = mConnections.size();
    mConnections.clear();
    mDelayed.clear();
    mOpenConnections = 0;
    mDropsDone = mDropsRequested;
    mChanged.notify_all();
  }
  return true;
}

void BillingSimulator::acceptConnections() {
  // Takes in all waiting connections until accept yields no valid socket.
  for (kqextend::Fd socket = kqextend::AcceptTcp(mListener); socket.valid();
       socket = kqextend::AcceptTcp(mListener)) {
    Connection connection;
    connection.socket = std::move(socket);
    // Ids count up and are not reused, so a delayed answer for a closed connection cannot reach a
    // newer one.
    mConnections.emplace(mNextConnection++, std::move(connection));
    setOpenCount(mConnections.size());
    if (mOptions.observer.onConnection) mOptions.observer.onConnection(true);
  }
}

// Reads, handles the complete lines, writes, then decides whether the connection ends. An answer
// queued here usually leaves in the next round, since writable reflects the write interest set
// before the poll.
void BillingSimulator::serviceConnection(std::uint64_t id, Connection& connection, bool readable,
                                         bool writable) {
  bool closed = false;
  if (readable && !connection.closing) {
    closed = kqextend::ReadSome(connection.socket, connection.in.input()) == IoStatus::Closed;
    // One read can bring several lines or only part of one; the rest stays in the buffer. A
    // refused hello sets closing, and the lines behind it are then ignored.
    while (!closed && !connection.closing) {
      const std::optional<std::string> line = connection.in.nextLine();
      if (!line) break;
      onLine(id, connection, *line);
    }
    closed = closed || connection.in.overflow();
  }
  if (!closed && writable && !connection.out.empty()) {
    closed = kqextend::WriteSome(connection.socket, connection.out) == IoStatus::Closed;
  }
  // A closing connection lives until its out buffer is empty, so that a refusal still gets sent.
  if (closed || (connection.closing && connection.out.empty())) {
    // Destroys the object that connection refers to, so it must not be used below this line.
    mConnections.erase(id);
    setOpenCount(mConnections.size());
    if (mOptions.observer.onConnection) mOptions.observer.onConnection(false);
  }
}

void BillingSimulator::onLine(std::uint64_t id, Connection& connection, const std::string& line) {
  const std::optional<WireMessage> message = kqextend::DecodeWire(line);
  // The first line must be a hello, and an undecodable one goes to onHello() too, which hangs up.
  // After the greeting, anything but a request is skipped and the connection stays open.
  if (!connection.greeted) {
    onHello(connection, message);
  } else if (message && message->op == WireOp::Request) {
    onRequest(id, connection, *message);
  }
}

void BillingSimulator::onHello(Connection& connection, const std::optional<WireMessage>& hello) {
  if (!hello || hello->op != WireOp::Hello) {
    connection.closing = true;  // not our library: say nothing, hang up
    return;
  }
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(mLock);
    // mRefuseHello outweighs a correct key, and the client then gets the same code as for a wrong
    // key.
    accepted = !mRefuseHello && (mAccessKey.empty() || hello->key == mAccessKey);
    ++(accepted ? mAcceptedHellos : mRefusedHellos);
    mChanged.notify_all();
  }
  WireMessage answer;
  answer.op = accepted ? WireOp::Welcome : WireOp::Refused;
  answer.code = accepted ? 0 : kBillingWrongKey;
  connection.out += kqextend::EncodeWire(answer);
  connection.greeted = accepted;
  connection.closing = !accepted;
  if (mOptions.observer.onHello) mOptions.observer.onHello(accepted);
}

// Records the request, then answers according to the fault set for its type. mLock is held through
// the switch, so a thread woken by the new record sees the ledger with this request already
// carried out.
void BillingSimulator::onRequest(std::uint64_t id, Connection& connection,
                                 const WireMessage& request) {
  BillingRequestRecord record{request.id, BillingRequestType(request.text), request.text};
  std::string outcome;
  {
    std::lock_guard<std::mutex> lock(mLock);
    mRequests.push_back(record);
    mChanged.notify_all();
    // A request without an integer type cannot match a fault and goes to the ledger.
    const auto fault = record.type ? mFaults.find(*record.type) : mFaults.end();
    const BillingFault::Kind kind =
        fault == mFaults.end() ? BillingFault::Kind::None : fault->second.kind;
    switch (kind) {
      case BillingFault::Kind::None:
        outcome = mLedger.handle(request.text);
        connection.out += AnswerLine(request.id, outcome, 0);
        break;
      case BillingFault::Kind::Error:
        outcome = BillingErrorAnswer(fault->second.code);
        // The error travels inside the answer text, so the code of the line itself stays 0.
        connection.out += AnswerLine(request.id, outcome, 0);
        break;
      case BillingFault::Kind::Code:
        outcome = "(callback code " + std::to_string(fault->second.code) + ")";
        connection.out += AnswerLine(request.id, "", fault->second.code);
        break;
      case BillingFault::Kind::Delay: {
        const std::string answer = mLedger.handle(request.text);
        outcome = answer + " (in " + std::to_string(fault->second.delay.count()) + " ms)";
        // The ledger has already changed and the answer text is fixed; only the sending waits.
        // With a delay of 250 ms the line is due 250 ms from now, and later requests are served
        // meanwhile.
        mDelayed.push_back({Clock::now() + fault->second.delay, id, AnswerLine(request.id, answer, 0)});
        break;
      }
      case BillingFault::Kind::Drop:
        outcome = "(dropped)";
        break;
    }
  }
  if (mOptions.observer.onRequest) mOptions.observer.onRequest(record, outcome);
}

void BillingSimulator::sendDueAnswers() {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mLock);
  // The entries are in order of arrival, not of due time, so the whole list is checked: a 50 ms
  // answer may stand behind a 5 s one.
  for (auto it = mDelayed.begin(); it != mDelayed.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    const auto connection = mConnections.find(it->connection);
    // The client may have left during the delay; its answer is then discarded.
    if (connection != mConnections.end()) connection->second.out += it->line;
    it = mDelayed.erase(it);
  }
}

std::chrono::milliseconds BillingSimulator::nextWait() const {
  std::lock_guard<std::mutex> lock(mLock);
  if (mDelayed.empty()) return std::chrono::milliseconds(-1);
  Clock::time_point next = Clock::time_point::max();
  for (const DelayedAnswer& answer : mDelayed) next = std::min(next, answer.due);
  const Clock::time_point now = Clock::now();
  if (next <= now) return std::chrono::milliseconds(0);
  // The cast rounds down, so 1 ms is added: 2.4 ms left gives 3, not 2. Without it, 0.4 ms would
  // give 0 and the loop would spin until the answer is due.
  return std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
         std::chrono::milliseconds(1);
}

void BillingSimulator::closeAll() {
  std::lock_guard<std::mutex> lock(mLock);
  mConnections.clear();
  mDelayed.clear();
  mOpenConnections = 0;
  mChanged.notify_all();
}

// Publishes the size of mConnections under mLock, so other threads can read the count without
// touching the map.
void BillingSimulator::setOpenCount(std::size_t count) {
  std::lock_guard<std::mutex> lock(mLock);
  mOpenConnections = count;
  mChanged.notify_all();
}

}  // namespace kqsim
