// The relay simulator against a plain websocketpp client over loopback.
#include "sim/relay/relay_simulator.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/json.h"

namespace {

using kqsim::RelayCommand;
using kqsim::RelayOptions;
using kqsim::RelaySimulator;

// Upper bound for a single wait. Waits return as soon as their condition holds, so only a failing
// test spends the full time.
constexpr auto kWait = std::chrono::seconds(5);
constexpr char kKeyPrefix[] = "Kq7Pfx2024a";
constexpr char kToken[] = "t0k3n";
// The greeting that Options() produces: same nid and token, no line feed. Change them together.
constexpr char kTokenMessage[] = R"({"data":{"nid":"1001","token":"t0k3n"},"type":"token"})";

// One WebSocket connection at a time on an I/O thread of its own; the test
// thread only posts work to it and waits for what it records.
class TestClient {
 public:
  using Endpoint = websocketpp::client<websocketpp::config::asio_client>;

  TestClient() {
    mEndpoint.clear_access_channels(websocketpp::log::alevel::all);
    mEndpoint.clear_error_channels(websocketpp::log::elevel::all);
    mEndpoint.init_asio();
    // Keeps run() from returning while there is no connection yet, or between two connections; it
    // has to be set before the thread starts.
    mEndpoint.start_perpetual();
    mThread = std::thread([this] { mEndpoint.run(); });
  }

  ~TestClient() {
    // Closing happens on the I/O thread, where mHandle may be used. Once the perpetual work is
    // gone, run() returns as soon as the connection has ended, which is what lets the join below
    // finish.
    post([this] {
      websocketpp::lib::error_code ignored;
      // mState is read without mLock: the handlers that write it run on this same thread, and the
      // test thread is waiting in the join.
      if (mState == State::Open) mEndpoint.close(mHandle, 1001, "", ignored);
      mEndpoint.stop_perpetual();
    });
    mThread.join();
  }

  // True when the opening handshake succeeds; otherwise the HTTP status of
  // the refusal is in refusedStatus().
  bool connect(const std::string& url) {
    // Set before the work is posted. Otherwise the wait could see Open or Closed from an earlier
    // connection, or this line could overwrite a result that has already arrived.
    setState(State::Connecting);
    post([this, url] { startConnection(url); });
    std::unique_lock<std::mutex> lock(mLock);
    // A time-out leaves the state at Connecting, so it is reported as false just like a refusal.
    mChanged.wait_for(lock, kWait, [this] { return mState != State::Connecting; });
    return mState == State::Open;
  }

  // Returns before anything is sent. Texts go out in call order because one thread runs the posted
  // work; an error, such as no open connection, is dropped and shows only as a message that never
  // arrives.
  void send(const std::string& text) {
    post([this, text] {
      websocketpp::lib::error_code ignored;
      mEndpoint.send(mHandle, text, websocketpp::frame::opcode::text, ignored);
    });
  }

  // Only starts the closing handshake. The state turns to Closed later, in the close handler,
  // which is what waitClosed() waits for.
  void close(std::uint16_t code) {
    post([this, code] {
      websocketpp::lib::error_code ignored;
      mEndpoint.close(mHandle, code, "", ignored);
    });
  }

  // Takes the oldest unread message off the queue, or returns nothing after kWait. connect() does
  // not clear the queue, so messages left from an earlier connection come first.
  std::optional<std::string> nextMessage() {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mChanged.wait_for(lock, kWait, [this] { return !mMessages.empty(); })) return {};
    std::string text = std::move(mMessages.front());
    mMessages.pop_front();
    return text;
  }

  // The close code the relay sent (1006: none); -1 when it stays open.
  int waitClosed() {
    std::unique_lock<std::mutex> lock(mLock);
    // Call this before the next connect(), which replaces the Closed state.
    if (!mChanged.wait_for(lock, kWait, [this] { return mState == State::Closed; })) return -1;
    return mCloseCode;
  }

  // Stays 0 until a handshake fails. Read it after connect() has returned false.
  int refusedStatus() {
    std::lock_guard<std::mutex> lock(mLock);
    return mRefusedStatus;
  }

 private:
  // connect() moves to Connecting from any state; the handlers then move to Open or Failed, and
  // from Open to Closed. Failed means the handshake never completed, so no close code exists.
  enum class State { Idle, Connecting, Open, Failed, Closed };

  template <typename Work>
  void post(Work work) {
    // Runs the work on the I/O thread, later than this call. Callers therefore capture strings by
    // value, since their references may be gone by then.
    asio::post(mEndpoint.get_io_service(), std::move(work));
  }

  void setState(State state) {
    {
      std::lock_guard<std::mutex> lock(mLock);
      mState = state;
    }
    // Notifies after the lock is released, so a woken waiter can take it at once.
    mChanged.notify_all();
  }

  // Runs on the I/O thread. The handlers are set before the connection starts, so no event can be
  // missed.
  void startConnection(const std::string& url) {
    websocketpp::lib::error_code error;
    Endpoint::connection_ptr connection = mEndpoint.get_connection(url, error);
    // No handler runs for a connection that was never made, so the failure is recorded here;
    // without it connect() would wait out the full kWait.
    if (error) return setState(State::Failed);
    connection->set_open_handler([this](websocketpp::connection_hdl) { setState(State::Open); });
    // Handlers look the connection up: capturing it would keep it alive forever.
    connection->set_fail_handler([this](websocketpp::connection_hdl handle) {
      const int status = mEndpoint.get_con_from_hdl(handle)->get_response_code();
      std::lock_guard<std::mutex> lock(mLock);
      // Status and state change under one lock, so a test woken by Failed also sees the status
      // that belongs to it.
      mRefusedStatus = status;
      mState = State::Failed;
      mChanged.notify_all();
    });
    connection->set_close_handler([this](websocketpp::connection_hdl handle) {
      const int code = mEndpoint.get_con_from_hdl(handle)->get_remote_close_code();
      std::lock_guard<std::mutex> lock(mLock);
      // As with the refusal status, the code is stored before Closed becomes visible to
      // waitClosed().
      mCloseCode = code;
      mState = State::Closed;
      mChanged.notify_all();
    });
    connection->set_message_handler([this](websocketpp::connection_hdl, Endpoint::message_ptr message) {
      std::lock_guard<std::mutex> lock(mLock);
      mMessages.push_back(message->get_payload());
      mChanged.notify_all();
    });
    // From here on send() and close() act on this connection. A client that connects again simply
    // replaces the handle.
    mHandle = connection->get_handle();
    mEndpoint.connect(connection);
  }

  Endpoint mEndpoint;
  std::thread mThread;
  websocketpp::connection_hdl mHandle;  // I/O thread only

  // Guards the fields below. They share one condition variable, so each waiter checks its own
  // predicate and everyone is notified.
  std::mutex mLock;
  std::condition_variable mChanged;
  State mState = State::Idle;
  int mCloseCode = 0;
  int mRefusedStatus = 0;
  std::deque<std::string> mMessages;
};

// Sets no port; tests ask the started relay for the one it listens on.
RelayOptions Options() {
  RelayOptions options;
  options.keyPrefix = kKeyPrefix;
  options.nid = "1001";
  options.token = kToken;
  options.tokenLineFeed = false;
  return options;
}

std::string Url(const RelaySimulator& relay, const std::string& resource) {
  return "ws://127.0.0.1:" + std::to_string(relay.port()) + resource;
}

const std::string kLinkResource = "/async_app?app_id=2009&ip=10.0.0.5";

// MD5 and AES through OpenSSL directly, as the receiving service would do it.
std::string KeyMaterial(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // High half first, in lower case: the byte 0x4B becomes "4b". The 16 bytes of an MD5 digest
    // give 32 characters.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

// Reverses the sealing of a command without using the simulator's own encryption, so a mistake
// there cannot cancel itself out.
std::string Decrypt(const std::string& base64, const std::string& ip) {
  const std::string material = KeyMaterial(kKeyPrefix + ip);
  const std::vector<std::uint8_t> cipher = Base64Decode(base64);
  // Leaves one block of room beyond the ciphertext; the final resize cuts the string to what was
  // written.
  std::string plain(cipher.size() + 16, '\0');
  int written = 0;
  int tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  // The hex digits themselves are the bytes used: characters 0 to 15 are the key and 16 to 31 the
  // IV. They are not decoded back to 8 bytes each.
  EVP_DecryptInit_ex(context.get(), EVP_aes_128_cfb128(), nullptr,
                     reinterpret_cast<const unsigned char*>(material.data()),
                     reinterpret_cast<const unsigned char*>(material.data() + 16));
  EVP_DecryptUpdate(context.get(), out, &written, cipher.data(), static_cast<int>(cipher.size()));
  EVP_DecryptFinal_ex(context.get(), out + written, &tail);
  plain.resize(static_cast<std::size_t>(written + tail));
  return plain;
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function. After a
  // failure the caller gets whatever value is left.
  EXPECT_TRUE(ParseJson(text, &value)) << text;
  return value;
}

TEST(RelaySimulator, GreetsEachConnectionAndRecordsItsQuery) {
  const struct {
    bool sendToken;
    bool lineFeed;
    std::vector<std::string> expected;  // what the client receives, in order
  } cases[] = {
      {true, true, {std::string(kTokenMessage) + "\n", "hello"}},
      {true, false, {kTokenMessage, "hello"}},
      {false, true, {"hello"}},
  };
  for (const auto& test : cases) {
    RelayOptions options = Options();
    options.sendToken = test.sendToken;
    options.tokenLineFeed = test.lineFeed;
    RelaySimulator relay(options);
    ASSERT_TRUE(relay.start());
    TestClient client;
    ASSERT_TRUE(client.connect(Url(relay, kLinkResource)));
    // The client can see the handshake succeed before the relay has counted the connection, so
    // wait before sending.
    ASSERT_TRUE(relay.waitForConnectionCount(1, kWait));
    ASSERT_TRUE(relay.sendText("hello"));

    // "hello" comes after the greeting, or first when the greeting is off, which proves that
    // nothing was sent in its place.
    for (const std::string& expected : test.expected) {
      EXPECT_EQ(client.nextMessage(), expected) << "token " << test.sendToken;
    }
    const auto connections = relay.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].query, "app_id=2009&ip=10.0.0.5");
    EXPECT_EQ(connections[0].params, (std::map<std::string, std::string>{
                                         {"app_id", "2009"}, {"ip", "10.0.0.5"}}));
    EXPECT_TRUE(connections[0].open);
  }
}

TEST(RelaySimulator, CommandPayloadDecryptsWithTheKeyOfPrefixAndIp) {
  RelaySimulator relay(Options());
  ASSERT_TRUE(relay.start());
  TestClient client;
  ASSERT_TRUE(client.connect(Url(relay, kLinkResource)));
  // Reads the greeting away, or the first command would be compared with it.
  ASSERT_EQ(client.nextMessage(), kTokenMessage);

  const struct {
    RelayCommand command;
    std::string payload;
  } cases[] = {
      {{"cspkk", "SN-1", "10.0.0.5", "PC-07", 1500, std::nullopt},
       R"({"host":"PC-07","sn":"SN-1","som":1500})"},
      {{"cwfzc", "SN-2", "192.168.1.23", "吧台", 300, std::nullopt},
       R"({"host":"吧台","sn":"SN-2","som":300})"},
      {{"cwfpj", "SN-3", "10.0.0.6", "PC-12", 0, 4294967295u},
       R"({"host":"PC-12","reward_amount":4294967295,"sn":"SN-3","som":0})"},
  };
  for (const auto& test : cases) {
    const RelayCommand& command = test.command;
    ASSERT_TRUE(relay.sendCommand(command));
    const std::optional<std::string> text = client.nextMessage();
    ASSERT_TRUE(text.has_value());
    const Json::Value message = Parse(*text);
    const std::string sealed = message["data"]["data"].asString();
    // The message is rebuilt around the ciphertext just received, so everything else in it is
    // compared byte for byte.
    EXPECT_EQ(*text, R"({"data":{"data":")" + sealed + R"(","ip":")" + command.ip +
                         R"(","sn":")" + command.sn + R"("},"event":")" + command.event +
                         R"(","type":"forward"})");
    EXPECT_EQ(Decrypt(sealed, command.ip), test.payload) << command.sn;
  }
}

TEST(RelaySimulator, RecordsReceivedMessagesInOrder) {
  RelaySimulator relay(Options());
  ASSERT_TRUE(relay.start());
  TestClient client;
  ASSERT_TRUE(client.connect(Url(relay, kLinkResource)));
  // 10000 bytes is past the 125 that fit a frame's short length field, so the longer form is read
  // too.
  const std::vector<std::string> sent = {
      "first", R"({"data":{"host":"网吧-1"},"type":"chhost"})", std::string(10000, 'x'), "last"};
  for (const std::string& text : sent) client.send(text);

  const auto isLast = [](const std::string& text) { return text == "last"; };
  // Messages arrive in order, so once "last" is there the record is complete and can be compared.
  EXPECT_EQ(relay.waitForMessage(isLast, kWait), "last");
  EXPECT_EQ(relay.messages(), sent);
  // Waiting starts at the given index, so earlier matches do not count.
  EXPECT_EQ(relay.waitForMessage(isLast, std::chrono::milliseconds(50), sent.size()),
            std::nullopt);
}

TEST(RelaySimulator, PingRecordsThePongPayload) {
  RelaySimulator relay(Options());
  ASSERT_TRUE(relay.start());
  EXPECT_FALSE(relay.ping("no connection"));
  TestClient client;
  ASSERT_TRUE(client.connect(Url(relay, kLinkResource)));
  ASSERT_TRUE(relay.waitForConnectionCount(1, kWait));

  ASSERT_TRUE(relay.ping("heartbeat-7"));
  EXPECT_TRUE(relay.waitForPong("heartbeat-7", kWait));
  EXPECT_EQ(relay.pongs(), std::vector<std::string>{"heartbeat-7"});
}

// 1006 never travels in a frame: each side reports it for itself when the connection ends without
// a close frame. Both sides must agree on the code in every case.
TEST(RelaySimulator, CloseSendsACloseFrameAndDropDoesNot) {
  const struct {
    const char* name;
    bool (*end)(RelaySimulator&);
    int closeCode;
  } cases[] = {
      {"close", [](RelaySimulator& relay) { return relay.closeConnection(1000, "bye"); }, 1000},
      {"drop", [](RelaySimulator& relay) { return relay.dropConnection(); }, 1006},
      {"drop while not reading",
       [](RelaySimulator& relay) { return relay.pauseReading() && relay.dropConnection(); }, 1006},
  };
  for (const auto& test : cases) {
    RelaySimulator relay(Options());
    ASSERT_TRUE(relay.start());
    TestClient client;
    ASSERT_TRUE(client.connect(Url(relay, kLinkResource)));
    ASSERT_TRUE(relay.waitForConnectionCount(1, kWait));

    ASSERT_TRUE(test.end(relay)) << test.name;
    EXPECT_EQ(client.waitClosed(), test.closeCode) << test.name;
    // The client noticing the end does not mean the relay has, so the record is read only after
    // this wait.
    ASSERT_TRUE(relay.waitForOpenConnectionCount(0, kWait)) << test.name;
    EXPECT_EQ(relay.connections()[0].closeCode, test.closeCode) << test.name;
    EXPECT_FALSE(relay.sendText("after")) << test.name;
  }
}

// A relay that stops reading keeps the connection; what was sent meanwhile
// is read, in order, once it reads again.
TEST(RelaySimulator, AConnectionThatStoppedReadingStaysOpenAndReadsOnResume) {
  RelaySimulator relay(Options());
  ASSERT_TRUE(relay.start());
  EXPECT_FALSE(relay.pauseReading());
  TestClient client;
  ASSERT_TRUE(client.connect(Url(relay, kLinkResource)));
  ASSERT_TRUE(relay.waitForConnectionCount(1, kWait));
  ASSERT_TRUE(relay.pauseReading());
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) sent.push_back(std::to_string(i) + std::string(1000, 'p'));
  for (const std::string& text : sent) client.send(text);
  ASSERT_TRUE(relay.sendText("still there"));
  EXPECT_EQ(client.nextMessage(), kTokenMessage);
  EXPECT_EQ(client.nextMessage(), "still there");
  // The read under way at the pause ends with the first message; only then
  // may reading resume, or a second read would be begun beside it.
  ASSERT_TRUE(
      relay.waitForMessage([&](const std::string& text) { return text == sent.front(); }, kWait));

  ASSERT_TRUE(relay.resumeReading());
  EXPECT_TRUE(relay.waitForMessage([&](const std::string& text) { return text == sent.back(); }, kWait));
  EXPECT_EQ(relay.messages(), sent);
  EXPECT_EQ(relay.openConnectionCount(), 1u);
}

TEST(RelaySimulator, SendsToTheLatestOpenConnection) {
  RelaySimulator relay(Options());
  ASSERT_TRUE(relay.start());
  TestClient older;
  TestClient newer;
  // The first connect() returns only after its handshake, which makes the order of the two
  // connections certain.
  ASSERT_TRUE(older.connect(Url(relay, kLinkResource)));
  ASSERT_TRUE(newer.connect(Url(relay, "/async_app?app_id=2009&ip=10.0.0.9")));
  ASSERT_TRUE(relay.waitForConnectionCount(2, kWait));
  ASSERT_EQ(older.nextMessage(), kTokenMessage);
  ASSERT_EQ(newer.nextMessage(), kTokenMessage);

  ASSERT_TRUE(relay.sendText("to newer"));
  EXPECT_EQ(newer.nextMessage(), "to newer");
  newer.close(1000);
  // Without this wait the relay might still pick the closing connection for the next text.
  ASSERT_TRUE(relay.waitForOpenConnectionCount(1, kWait));
  EXPECT_EQ(relay.connections()[1].closeCode, 1000);

  ASSERT_TRUE(relay.sendText("to older"));
  EXPECT_EQ(older.nextMessage(), "to older");
}

TEST(RelaySimulator, StopsAndStartsAgainOnTheSamePort) {
  RelaySimulator relay(Options());
  ASSERT_TRUE(relay.start());
  const std::uint16_t port = relay.port();
  ASSERT_NE(port, 0);
  TestClient client;
  ASSERT_TRUE(client.connect(Url(relay, kLinkResource)));
  ASSERT_TRUE(relay.waitForConnectionCount(1, kWait));

  relay.stop();
  EXPECT_FALSE(relay.running());
  // Has to come before the next connect(), which resets the client's state.
  EXPECT_EQ(client.waitClosed(), 1001);
  EXPECT_FALSE(client.connect(Url(relay, kLinkResource)));

  relay.setToken("1002", "fresh");
  ASSERT_TRUE(relay.start());
  EXPECT_EQ(relay.port(), port);
  ASSERT_TRUE(client.connect(Url(relay, kLinkResource)));
  // Counts and records carry over a restart, so the second run's connection is number 2.
  ASSERT_TRUE(relay.waitForConnectionCount(2, kWait));
  EXPECT_EQ(client.nextMessage(), kTokenMessage);  // from the first run
  EXPECT_EQ(client.nextMessage(),
            R"({"data":{"nid":"1002","token":"fresh"},"type":"token"})");
  EXPECT_EQ(relay.connectionCount(), 2u);
  EXPECT_EQ(relay.openConnectionCount(), 1u);
}

TEST(RelaySimulator, RefusesOtherPathsWith404) {
  RelaySimulator relay(Options());
  ASSERT_TRUE(relay.start());
  // The last two catch a match by prefix: one continues with a slash, the other with a letter.
  for (const char* resource : {"/", "/other?app_id=2009", "/async_app/x", "/async_apps"}) {
    TestClient client;
    EXPECT_FALSE(client.connect(Url(relay, resource))) << resource;
    EXPECT_EQ(client.refusedStatus(), 404) << resource;
  }
  // A refused handshake leaves no connection record. The bare path below is accepted, so the query
  // is not required.
  EXPECT_EQ(relay.connectionCount(), 0u);
  TestClient client;
  EXPECT_TRUE(client.connect(Url(relay, "/async_app")));
}

}  // namespace
