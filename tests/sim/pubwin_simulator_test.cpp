/*
 * Drives the simulator over loopback TCP with a blocking client that builds requests and takes
 * answers apart byte by byte. The fixture starts it on a free port and loads two computers, whose
 * answer body is kListBody. A test then picks a fault, sends Request() and compares the bytes that
 * come back, along with the simulator's own records of requests and connections. A fault has to be
 * in place before the request it should affect is sent, and must stay until that request has been
 * handled.
 */
#include "sim/pubwin/pubwin_simulator.h"

#include <asio.hpp>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

using namespace std::chrono_literals;
using kqsim::PubwinFault;
using kqsim::PubwinSimulator;
using asio::ip::tcp;

// The request as the service sends it, written out byte by byte.
std::string Request() {
  // All numbers are little-endian: 65 AB 65 AB is the magic 0xAB65AB65, the next eight bytes hold
  // the body length, 0x3A or 58, then come 0x7008 and 2 in four bytes each. Changing the JSON
  // below means changing 0x3A too.
  const unsigned char header[] = {0x65, 0xAB, 0x65, 0xAB, 0x3A, 0, 0, 0, 0, 0,
                                  0,    0,    0x08, 0x70, 0,    0, 2, 0, 0, 0};
  // The size is passed explicitly because the header contains zero bytes, which would end a C
  // string.
  return std::string(reinterpret_cast<const char*>(header), sizeof header) +
         R"({"console_id":"1","handle":"0","msg_id":"0","operator":""})";
}

// Works from the highest byte down, so 08 70 00 00 gives 0x7008. The cast keeps bytes such as 0xAB
// from being sign-extended. The caller ensures that the range lies inside the string and count is
// at most 8.
std::uint64_t LittleEndian(const std::string& bytes, std::size_t offset, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i - 1]);
  }
  return value;
}

// A blocking client of the simulator.
class Client {
 public:
  explicit Client(std::uint16_t port) : mSocket(mIo) {
    mSocket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& bytes) { asio::write(mSocket, asio::buffer(bytes)); }
  // Blocks until exactly size bytes have arrived and throws if the connection ends sooner. There
  // is no timeout, so asking for more than the simulator sends hangs the test.
  std::string read(std::size_t size) {
    std::string bytes(size, '\0');
    asio::read(mSocket, asio::buffer(bytes));
    return bytes;
  }
  // Everything until the server closes.
  std::string readToEnd() {
    std::string bytes;
    // The overload with an error code is used because the end of the stream is the expected
    // outcome here and must not throw. A reset connection fails the check.
    asio::error_code error;
    asio::read(mSocket, asio::dynamic_buffer(bytes), error);
    EXPECT_EQ(error, asio::error::eof);
    return bytes;
  }
  struct Frame {
    std::uint32_t magic;
    std::uint64_t length;
    std::string body;
  };
  // A header and, when its magic is right, the body it announces.
  Frame readFrame() {
    const std::string header = read(20);
    Frame frame{static_cast<std::uint32_t>(LittleEndian(header, 0, 4)), LittleEndian(header, 4, 8), ""};
    EXPECT_EQ(LittleEndian(header, 12, 4), 0x7008u);
    EXPECT_EQ(LittleEndian(header, 16, 4), 2u);
    // The oversize fault announces exactly 0x400000 with no body behind it, so reading on would
    // block. After a wrong magic, the body is left in the socket for the caller.
    if (frame.magic == 0xAB65AB65 && frame.length < 0x400000) frame.body = read(frame.length);
    return frame;
  }

 private:
  // Must be declared before the socket, which is constructed from it and has to be destroyed
  // first.
  asio::io_context mIo;
  tcp::socket mSocket;
};

class PubwinSimulatorTest : public ::testing::Test {
 protected:
  PubwinSimulatorTest() : mPubwin(Options()) {}
  static kqsim::PubwinOptions Options() {
    kqsim::PubwinOptions options;
    // Port 0 lets the system choose a free port; tests ask the simulator which one it got.
    options.port = 0;
    options.trickleDelay = 2ms;
    return options;
  }
  void SetUp() override {
    ASSERT_TRUE(mPubwin.start());
    mPubwin.setComputers({{"PC01", "10.0.0.1", "C1"}, {"", "10.0.0.2", "C2"}});
  }

  PubwinSimulator mPubwin;
};

// An array and not a pointer, so that sizeof gives the length; it counts the terminating zero,
// hence the - 1 where it is used. The text itself is 118 bytes.
constexpr char kListBody[] =
    R"({"body":[{"card_id":"C1","computer_name":"PC01","ip":"10.0.0.1"},)"
    R"({"card_id":"C2","computer_name":"","ip":"10.0.0.2"}]})";

TEST_F(PubwinSimulatorTest, AnswersTheListAndRecordsTheRequestBytes) {
  Client client(mPubwin.port());
  client.send(Request());
  const Client::Frame frame = client.readFrame();
  EXPECT_EQ(frame.magic, 0xAB65AB65u);
  EXPECT_EQ(frame.body, kListBody);
  EXPECT_EQ(frame.length, frame.body.size());
  ASSERT_EQ(mPubwin.requests().size(), 1u);
  EXPECT_EQ(mPubwin.requests()[0].bytes, Request());
  EXPECT_TRUE(mPubwin.requests()[0].wellFormed);

  // The connection stays for the next request, which sees the new list.
  mPubwin.removeComputer("");
  // The entry is replaced by name, so PC01 changes from C1 to C9 and is not listed twice.
  mPubwin.setComputer({"PC01", "10.0.0.1", "C9"});
  client.send(Request());
  EXPECT_EQ(client.readFrame().body, R"({"body":[{"card_id":"C9","computer_name":"PC01","ip":"10.0.0.1"}]})");
  EXPECT_EQ(mPubwin.connectionCount(), 1u);
}

TEST_F(PubwinSimulatorTest, FaultsThatKeepTheConnectionSendTheirFrameOnly) {
  const struct {
    PubwinFault fault;
    std::uint32_t magic;
    std::uint64_t length;
    bool framed;  // false: nothing is sent at all
  } kCases[] = {
      {PubwinFault::WrongMagic, 0, sizeof kListBody - 1, true},
      {PubwinFault::OversizeLength, 0xAB65AB65, 0x400000, true},
      {PubwinFault::ZeroLength, 0xAB65AB65, 0, true},
      {PubwinFault::Silence, 0, 0, false},
  };
  for (const auto& c : kCases) {
    Client client(mPubwin.port());
    mPubwin.setFault(c.fault);
    const std::size_t before = mPubwin.requests().size();
    client.send(Request());
    if (c.framed) {
      const Client::Frame frame = client.readFrame();
      EXPECT_EQ(frame.magic, c.magic) << kqsim::PubwinFaultName(c.fault);
      EXPECT_EQ(frame.length, c.length) << kqsim::PubwinFaultName(c.fault);
      // This fault announces the true length and does send the body. It has to be consumed here,
      // or the next readFrame would take its first 20 bytes for a header.
      if (c.fault == PubwinFault::WrongMagic) {
        EXPECT_EQ(client.read(frame.length), kListBody);
      }
    } else {
      // With nothing to read, the record is the only sign that the request was handled. Clearing
      // the fault earlier could let this request be answered normally.
      ASSERT_TRUE(mPubwin.waitForRequestCount(before + 1, 5s));
    }
    // Nothing else came first: the next bytes are the next, normal answer.
    mPubwin.setFault(PubwinFault::None);
    client.send(Request());
    EXPECT_EQ(client.readFrame().body, kListBody) << kqsim::PubwinFaultName(c.fault);
  }
  // Four cases with two requests each, the unanswered one included.
  EXPECT_EQ(mPubwin.requests().size(), 8u);
}

TEST_F(PubwinSimulatorTest, CutsCloseMidHeaderAndMidBody) {
  const std::string frame = PubwinSimulator::EncodeHeader(0xAB65AB65, sizeof kListBody - 1) + kListBody;
  const struct {
    PubwinFault fault;
    // Number of bytes expected before the close: 10 is half the header, and 20 + 118 / 2 = 79 ends
    // halfway through the body.
    std::size_t bytes;
  } kCases[] = {{PubwinFault::CloseMidHeader, 10},
                {PubwinFault::CloseMidBody, 20 + (sizeof kListBody - 1) / 2}};
  for (const auto& c : kCases) {
    mPubwin.setFault(c.fault);
    Client client(mPubwin.port());
    client.send(Request());
    EXPECT_EQ(client.readToEnd(), frame.substr(0, c.bytes));
  }
  EXPECT_TRUE(mPubwin.waitForOpenConnectionCount(0, 5s));
}

TEST_F(PubwinSimulatorTest, TrickleSendsTheWholeAnswerSlowly) {
  mPubwin.setFault(PubwinFault::Trickle);
  Client client(mPubwin.port());
  const auto begin = std::chrono::steady_clock::now();
  client.send(Request());
  EXPECT_EQ(client.readFrame().body, kListBody);
  // 2 ms after every byte but the last.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, (20 + sizeof kListBody - 2) * 2ms);
}

TEST_F(PubwinSimulatorTest, BrokenRequestIsRecordedAndTheConnectionClosed) {
  Client client(mPubwin.port());
  std::string request = Request();
  request[0] = 0;
  client.send(request);
  EXPECT_EQ(client.readToEnd(), "");
  ASSERT_EQ(mPubwin.requests().size(), 1u);
  // Only the header is recorded: a wrong magic ends the request before its body is taken.
  EXPECT_EQ(mPubwin.requests()[0].bytes, request.substr(0, 20));
  EXPECT_FALSE(mPubwin.requests()[0].wellFormed);
}

TEST_F(PubwinSimulatorTest, DropAndRestartKeepThePortAndTheRecords) {
  Client first(mPubwin.port());
  Client second(mPubwin.port());
  // A client's connect can return before the simulator has counted the connection, so the drop
  // waits until both are known.
  ASSERT_TRUE(mPubwin.waitForOpenConnectionCount(2, 5s));
  EXPECT_EQ(mPubwin.dropConnections(), 2u);
  EXPECT_TRUE(mPubwin.waitForOpenConnectionCount(0, 5s));
  EXPECT_EQ(first.readToEnd(), "");

  const std::uint16_t port = mPubwin.port();
  Client third(port);
  third.send(Request());
  // Reading the answer makes sure the request was handled before the stop.
  third.readFrame();
  mPubwin.stop();
  EXPECT_FALSE(mPubwin.running());
  EXPECT_EQ(mPubwin.openConnectionCount(), 0u);
  ASSERT_TRUE(mPubwin.start());
  EXPECT_EQ(mPubwin.port(), port);
  Client fourth(port);
  fourth.send(Request());
  EXPECT_EQ(fourth.readFrame().body, kListBody);
  // The third and fourth clients sent one request each, one on either side of the restart; the
  // connection count also includes the two that were dropped.
  EXPECT_EQ(mPubwin.requests().size(), 2u);
  EXPECT_EQ(mPubwin.connectionCount(), 4u);
}

TEST(PubwinFaultNames, RoundTrip) {
  for (const char* name : {"none", "magic", "oversize", "zero", "silence", "cut-header", "cut-body", "trickle"}) {
    const auto fault = kqsim::PubwinFaultNamed(name);
    ASSERT_TRUE(fault.has_value()) << name;
    EXPECT_STREQ(kqsim::PubwinFaultName(*fault), name);
  }
  EXPECT_FALSE(kqsim::PubwinFaultNamed("bogus").has_value());
}

}  // namespace
