/*
 * Keeps one connection to the billing server and turns every poll into a request, a framed answer
 * and a report to the sink. A poll that finds the socket closed only reconnects; otherwise
 * requestMachines sends, reads the header, then the body, and reportHosts parses the result. One
 * PubwinExchangeDeadline is shared by all those steps, so time spent on one shortens what the
 * later ones may take. The socket's open state is the single source for the marker, which is why
 * publishState follows each connect and close.
 */
#include "service/adapters/pubwin_connector.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "common/logger.h"
#include "service/adapters/connection_marker.h"
#include "service/adapters/pubwin_frame.h"
#include "service/adapters/pubwin_socket.h"

namespace {

constexpr std::size_t kWriteChunk = 65536;
constexpr std::size_t kReadChunk = 65536;

}  // namespace

// The wait each operation of one exchange may take: the per-operation limit,
// cut to what is left of the whole exchange's. On the steady clock, which is
// also what the socket waits on.
class PubwinExchangeDeadline final {
 public:
  using Clock = std::chrono::steady_clock;

  // The exchange's clock starts here, so the object is created right before the first operation.
  explicit PubwinExchangeDeadline(const PeerTimeouts& timeouts)
      : mIo(timeouts.io), mEnd(Clock::now() + timeouts.exchange) {}

  // Nothing left: 0, and the operation is not started.
  std::chrono::milliseconds next() const {
    // Rounded up, so that 0 means the time has really run out: 0.4 ms left gives 1 ms. With a
    // limit of 3000 ms, 5000 ms left gives 3000 and 1200.4 ms left gives 1201. std::clamp needs
    // mIo to be no less than 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(mEnd - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), mIo);
  }

 private:
  const std::chrono::milliseconds mIo;
  const Clock::time_point mEnd;
};

namespace {

PubwinSocket::Transfer TimedOut() { return {0, PubwinSocket::kTimedOut}; }

// Reads while the reader is in part; 0, or the error number of the read
// that failed (kTimedOut also when the exchange's time ran out).
int ReadPart(PubwinSocket& socket, PubwinAnswerReader& reader, PubwinAnswerReader::State part,
             const PubwinExchangeDeadline& deadline) {
  char buffer[kReadChunk];
  while (reader.state() == part) {
    const std::chrono::milliseconds wait = deadline.next();
    // Asking for no more than wanted() leaves nothing of a later frame in the buffer, so feed
    // takes all of it. A body of 100000 bytes needs at least two reads, of up to 65536 and 34464
    // bytes.
    const PubwinSocket::Transfer read =
        wait.count() == 0 ? TimedOut()
                          : socket.readSome(buffer, std::min(reader.wanted(), sizeof buffer), wait);
    if (read.error != 0) return read.error;
    reader.feed(buffer, read.bytes);
  }
  return 0;
}

}  // namespace

PubwinConnector::PubwinConnector(ConnectorContext context)
    : mContext(std::move(context)), mSocket(std::make_unique<PubwinSocket>()) {}

PubwinConnector::~PubwinConnector() = default;

void PubwinConnector::start() {
  connect();
  // Runs after a failed connect too: the socket is closed then, and the marker must show it.
  publishState();
}

void PubwinConnector::close() {
  mSocket->close();
  publishState();
}

void PubwinConnector::poll() {
  if (!mSocket->isOpen()) {
    start();
    return;
  }
  std::string body;
  if (!requestMachines(&body)) {
    // After a failed exchange part of an answer may still be on its way and would be taken for the
    // next header, so the stream is given up; the next poll reconnects.
    close();
    return;
  }
  reportHosts(body);
}

bool PubwinConnector::connect() {
  // Must come before the port and address are read, so that each reconnect uses the refreshed
  // settings.
  RefreshConnectionSettings(mContext, &mContext.settings);
  const long port = mContext.settings.port;
  // A port outside the TCP range names no server; do not wrap it to another.
  if (port < 0 || port > 65535) {
    // The socket's own connect, which would drop an old connection, is not reached on this path.
    // Cast to 16 bits, port 70000 would become 4464.
    mSocket->close();
    return false;
  }
  return mSocket->connect(mContext.settings.addr, static_cast<std::uint16_t>(port),
                          mContext.timeouts.io) == 0;
}

void PubwinConnector::publishState() {
  mContext.marker.set(mSocket->isOpen(), "charge adapter connect okay.");
}

bool PubwinConnector::sendRequest(const PubwinExchangeDeadline& deadline) {
  const std::string& request = PubwinRequest();
  std::size_t sent = 0;
  while (sent < request.size()) {
    const std::chrono::milliseconds wait = deadline.next();
    const PubwinSocket::Transfer written =
        wait.count() == 0 ? TimedOut()
                          : mSocket->writeSome(request.data() + sent,
                                               std::min(request.size() - sent, kWriteChunk), wait);
    if (written.error != 0) {
      LogMessage(Error, "send pubwin mark req failed:{},{}", sent, written.error);
      return false;
    }
    // A write may take only part of the data; the next round continues at this offset.
    sent += written.bytes;
  }
  LogMessage(Info, "send pubwin mark req size:{},{}.", sent, request.size());
  return true;
}

bool PubwinConnector::requestMachines(std::string* body) {
  const PubwinExchangeDeadline deadline(mContext.timeouts);
  if (!mSocket->isOpen() || !sendRequest(deadline)) return false;
  LogMessage(Info, "try to recv pubwin mark head size:{}.", kPubwinHeaderSize);
  PubwinAnswerReader reader;
  if (const int error = ReadPart(*mSocket, reader, PubwinAnswerReader::State::Header, deadline)) {
    LogMessage(Error, "recv pubwin head mark failed:{},{}", reader.partReceived(), error);
    return false;
  }
  // ReadPart returns 0 whenever the header part is over, also when the header was refused, so the
  // state has to be checked before the body is read.
  if (reader.state() == PubwinAnswerReader::State::BadHeader) {
    // Printed as a signed number. A header refused for its length alone carries the right magic
    // and logs -1419400347.
    LogMessage(Error, "recv pubwin head mark failed:{}", static_cast<std::int32_t>(reader.header().magic));
    return false;
  }
  // With an announced length of 0 the reader is already Done, so this returns 0 without reading
  // and the body is empty.
  if (const int error = ReadPart(*mSocket, reader, PubwinAnswerReader::State::Body, deadline)) {
    LogMessage(Error, "recv pubwin body failed:{}, {}", reader.partReceived(), error);
    return false;
  }
  *body = reader.takeBody();
  return true;
}

void PubwinConnector::reportHosts(const std::string& body) {
  const PubwinHosts hosts = ParsePubwinHosts(body);
  switch (hosts.status) {
    case PubwinHosts::Status::NotJson:
      LogMessage(Error, "charge adapter[pubwin] parse host info failed.");
      return;
    case PubwinHosts::Status::WrongType:
      LogMessage(Error, "charge adapter[pubwin] parse host info exception:{}.", hosts.error);
      return;
    case PubwinHosts::Status::Ok:
      // An empty list is sent as well, so the sink also learns that no computer qualifies.
      mContext.sink.sendHostInfo(hosts.records);
      return;
  }
}
