/*
 * Exercises ControlServer over real loopback connections: which requests reach a handler, what
 * bytes come back, when a connection is closed and what is logged. A test sets options, adds
 * routes and any peer check, starts the server and only then asks it for its port. Raw sockets
 * serve where exact bytes, timing or the close matter, an httplib client where an ordinary caller
 * is enough. Handlers run on the server's threads, so the counters and flags they share with a
 * test are atomics, and promises hold a handler or the listen thread at a known point while the
 * test looks on.
 */
#include "service/control/control_server.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/port_probe.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A caller that writes whatever bytes it likes, as slowly as it likes.
class RawCaller {
 public:
  // Binding to a chosen source address before connecting decides which peer address the server
  // sees, so one machine can play several peers. Port 0 leaves the source port to the system.
  // These calls take no error_code, so a failure throws and ends the test.
  explicit RawCaller(int port, const std::string& from = "127.0.0.1") {
    mSocket.open(tcp::v4());
    mSocket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    mSocket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  // True means that the bytes were handed to the socket, not that the server has read them. A
  // connection the server has closed gives false instead of an exception, which callers may ignore
  // when a refusal can overtake their request.
  bool send(const std::string& bytes) {
    asio::error_code error;
    asio::write(mSocket, asio::buffer(bytes), error);
    return !error;
  }
  // Everything until the server closes the connection.
  std::string readToEnd() {
    // Blocks until the stream ends and drops the error, so an orderly end and a reset look the
    // same: "" means that nothing came before the close. It reads the socket only; bytes that
    // readAnswer left in mIn are not part of the result.
    std::string all;
    asio::error_code error;
    asio::read(mSocket, asio::dynamic_buffer(all), error);
    return all;
  }
  // One whole answer: headers, then the body that Content-Length announces.
  std::string readAnswer() {
    asio::error_code error;
    // Returns the length up to and including the empty line, but may read further into mIn, up to
    // part of the body or of the next answer. If mIn already holds an empty line, nothing more is
    // read.
    const std::size_t head = asio::read_until(mSocket, asio::dynamic_buffer(mIn), "\r\n\r\n", error);
    if (error) return "";
    const std::size_t at = mIn.find("Content-Length: ");
    // The test against head covers two cases: npos is larger than any head, so an answer without
    // the field has length 0 (as "100 Continue" has), and a field found in the next pipelined
    // answer is not taken for this one. 16 is the length of "Content-Length: "; stoul stops at the
    // line end.
    const std::size_t length = at < head ? std::stoul(mIn.substr(at + 16)) : 0;
    // Reads just the missing part of the body: with a head of 80 bytes, a length of 9 and 83 bytes
    // in mIn, 6 more. Asking for more would block on a kept connection.
    if (mIn.size() < head + length) {
      asio::read(mSocket, asio::dynamic_buffer(mIn), asio::transfer_exactly(head + length - mIn.size()), error);
    }
    std::string answer = mIn.substr(0, head + length);
    // What follows this answer stays for the next call; without that, pipelined answers would be
    // lost.
    mIn.erase(0, head + length);
    return answer;
  }
  // Still open from the server's side: nothing to read and no end seen.
  bool open() {
    // A read without blocking tells three cases apart: would_block when the connection is open and
    // silent, end of file or another error when it is closed, and no error when a byte came. Only
    // the first gives true. Blocking mode is restored because the other methods wait for their
    // data.
    mSocket.non_blocking(true);
    char byte = 0;
    asio::error_code error;
    mSocket.read_some(asio::buffer(&byte, 1), error);
    mSocket.non_blocking(false);
    return error == asio::error::would_block;
  }

 private:
  // Must be declared before mSocket, which is built on it and has to be destroyed first.
  asio::io_context mIo;
  tcp::socket mSocket{mIo};
  // Bytes received but not yet returned by readAnswer.
  std::string mIn;
};

// The first line without its line end. Without any line end find gives npos and the text comes
// back whole, so the "" of an unanswered connection stays "" and matches no status.
std::string StatusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Port 0 lets the system pick a free port, so tests do not collide; the real one is known from
// server.port() after start().
ControlOptions OnLoopback() {
  ControlOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  return options;
}

TEST(ControlServer, ServesItsRoutesAndRefusesPeersTheCheckRejects) {
  ControlServer server(OnLoopback());
  server.addRoute("POST", "/echo", [](const ControlRequest& request) {
    return ControlResponse{200, request.peer + ":" + request.body};
  });
  std::atomic<bool> allow{true};
  server.setPeerCheck([&](const std::string&) { return allow.load(); });
  ASSERT_TRUE(server.start());
  httplib::Client client("127.0.0.1", server.port());
  auto answer = client.Post("/echo", "hi", "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "127.0.0.1:hi");
  // The path exists, but only for POST: a route is matched by method and path together.
  EXPECT_EQ(client.Get("/echo")->status, 404);

  // Refused at accept: the connection is closed unanswered.
  allow = false;
  // The result is empty because no answer arrived at all, unlike the 404 above, which is an
  // answer.
  answer = client.Post("/echo", "hi", "text/plain");
  EXPECT_FALSE(answer);

  allow = true;
  // 65537 bytes, one more than the 64 KiB a body may have. The peer is allowed again, so the 413
  // comes from the size alone.
  answer = client.Post("/echo", std::string(64 * 1024 + 1, 'x'), "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);
}

TEST(ControlServer, NoOtherListenerCanShareItsPort) {
  ControlServer server(OnLoopback());
  ASSERT_TRUE(server.start());
  EXPECT_FALSE(testing_support::CanShareListeningPort("127.0.0.1", static_cast<std::uint16_t>(server.port())));
  server.stop();
}

TEST(ControlServer, StopEndsAListenThreadThatHadNotBegunItsLoop) {
  std::promise<void> release;
  // A shared_future because the hook is stored as a copyable callable and a plain future can only
  // be moved.
  std::shared_future<void> released = release.get_future().share();
  ControlOptions options = OnLoopback();
  options.beforeListen = [released] { released.wait(); };
  ControlServer server(options);
  ASSERT_TRUE(server.start());
  // stop() has to run on another thread, since it cannot return until this one releases the listen
  // thread.
  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  // The stop is under way while the listen thread is still held back.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  // The future from std::async also waits in its destructor, so a stop that never returns fails
  // here first and then keeps the test from ending.
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

// Adds the two routes many tests share and starts the server. calls counts runs of /change only
// and must outlive the requests. /detect answers 200 just for the exact body "{}" and 500
// otherwise, so its status shows whether the body arrived whole. EXPECT_TRUE is used because
// ASSERT_TRUE needs a function that returns void.
ControlServer& Serving(ControlServer& server, std::atomic<int>* calls = nullptr) {
  server.addRoute("GET", "/change", [calls](const ControlRequest&) {
    if (calls != nullptr) ++*calls;
    return ControlResponse{};
  });
  server.addRoute("POST", "/detect", [](const ControlRequest& request) {
    return ControlResponse{request.body == "{}" ? 200 : 500, "", "text/plain"};
  });
  EXPECT_TRUE(server.start());
  return server;
}

// The answers callers got from the earlier server, byte for byte.
TEST(ControlServer, AnswersAsCallersKnowThem) {
  ControlServer server(OnLoopback());
  Serving(server);
  struct Case {
    std::string request;
    std::string answer;
  };
  // Each request makes the server close, by "Connection: close" or by HTTP/1.0, so readToEnd
  // returns. The body {x} gives the handler's own 500; the wrong method gives a 404 without a
  // Content-Type; %61 is decoded to "a" and the query is left out before the route is looked up.
  // An HTTP/1.0 caller still gets an HTTP/1.1 status line.
  const Case cases[] = {
      {"GET /change HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n"},
      {"POST /detect HTTP/1.0\r\nContent-Length: 3\r\n\r\n{x}",
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain\r\n\r\n"},
      {"GET /detect HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"GET /ch%61nge?x=1 HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawCaller caller(server.port());
    caller.send(c.request);
    EXPECT_EQ(caller.readToEnd(), c.answer) << c.request;
  }
}

// Five requests on one connection: two sent together, then three one by one. The order shows in
// the answers, because only the first has to match the /change text in full.
TEST(ControlServer, KeepsTheConnectionForFiveRequestsAnsweredInOrder) {
  ControlServer server(OnLoopback());
  std::atomic<int> changes{0};
  Serving(server, &changes);
  RawCaller caller(server.port());
  // Pipelined: the second waits in the connection until the first is answered.
  caller.send("GET /change HTTP/1.1\r\n\r\nPOST /detect HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(caller.readAnswer(),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n"
            "Keep-Alive: timeout=10, max=5\r\n\r\n");
  EXPECT_EQ(StatusOf(caller.readAnswer()), "HTTP/1.1 200 OK");
  for (int i = 0; i < 3; ++i) {
    caller.send("GET /change HTTP/1.1\r\n\r\n");
    const std::string answer = caller.readAnswer();
    // Answers 1 and 2 were read above, so i == 2 is the fifth, the one that reaches the announced
    // max=5 and must say that the connection closes.
    EXPECT_EQ(answer.find("Connection: close") != std::string::npos, i == 2) << answer;
  }
  EXPECT_EQ(caller.readToEnd(), "");
  // One /change from the pipelined pair and three from the loop; the fifth request was /detect.
  EXPECT_EQ(changes, 4);
}

TEST(ControlServer, RequestsOverTheLimitsOrWithCodedBodiesAreRefused) {
  testing_support::LogCapture log;
  ControlServer server(OnLoopback());
  std::atomic<int> changes{0};
  Serving(server, &changes);
  const std::string post = "POST /detect HTTP/1.1\r\n";
  std::string manyFields;
  // 101 fields with different names, one over the 100 a request may have, so the refusal is due to
  // their number and not to a repeated name.
  for (int i = 0; i < 101; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string request;
    const char* status;
  };
  // The sizes lie clearly over the limits: 9000 for a request line of 8 KiB, 70000 for 64 KiB of
  // header or body. The chunked and gzip bodies would be "{}" once decoded, so it is the coding
  // that is refused and not the content.
  const Case cases[] = {
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"GET /change HTTP/1.1\r\n" + manyFields + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /change HTTP/1.1\r\nX: " + std::string(70000, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {post + "Content-Length: 70000\r\n\r\n" + std::string(70000, 'b'), "HTTP/1.1 413 Payload Too Large"},
      {post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 411 Length Required"},
      {post + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 415 Unsupported Media Type"},
  };
  for (const auto& c : cases) {
    RawCaller caller(server.port());
    // The result is not checked: the server may refuse and close while a large request is still
    // being written. What counts is that the status line still arrives.
    caller.send(c.request);
    EXPECT_EQ(StatusOf(caller.readToEnd()), c.status) << c.request.substr(0, 60);
  }
  // Two of the refused requests ask for /change, so a handler run before the limits were applied
  // would show here.
  EXPECT_EQ(changes, 0);
}

// A web page may send a simple request to loopback (Origin; a browser's
// marks of another site: Sec-Fetch-Site, Referer), or reach us under a name
// of its own that now points here (Host).
TEST(ControlServer, CrossSiteRequestsGet403AndOneLine) {
  testing_support::LogCapture log;
  ControlServer server(OnLoopback());
  std::atomic<int> changes{0};
  Serving(server, &changes);
  struct Case {
    std::string headers;
    const char* status;
    const char* line;
  };
  // A line of nullptr marks a request that must be served. When several headers are wrong, the
  // logged reason is the first rule broken: Sec-Fetch-Site is named before Referer. A Referer
  // passes only if its host and port equal those in Host, so one without a Host is refused. The
  // port in Host is not compared with the listening port, which the system picked; the name must
  // be localhost, in any case, or a loopback address. No Host at all passes too.
  const Case cases[] = {
      {"Origin: http://example.com\r\n", "HTTP/1.1 403 Forbidden",
       "[Warning] control request from 127.0.0.1 refused: it carries an Origin header."},
      {"Origin: null\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 403 Forbidden",
       "[Warning] control request from 127.0.0.1 refused: it carries an Origin header."},
      {"Host: rebound.example.com:16502\r\n", "HTTP/1.1 403 Forbidden",
       "[Warning] control request from 127.0.0.1 refused: Host rebound.example.com:16502 is not this machine."},
      {"Host: 10.1.2.3\r\n", "HTTP/1.1 403 Forbidden",
       "[Warning] control request from 127.0.0.1 refused: Host 10.1.2.3 is not this machine."},
      // What a browser sends for <img src="http://127.0.0.1:16502/change"> in another site's page.
      {"Host: 127.0.0.1:16502\r\nSec-Fetch-Site: cross-site\r\nReferer: http://example.com/\r\n",
       "HTTP/1.1 403 Forbidden", "[Warning] control request from 127.0.0.1 refused: Sec-Fetch-Site is cross-site."},
      {"Host: 127.0.0.1:16502\r\nSec-Fetch-Site: same-site\r\n", "HTTP/1.1 403 Forbidden",
       "[Warning] control request from 127.0.0.1 refused: Sec-Fetch-Site is same-site."},
      {"Sec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403 Forbidden",
       "[Warning] control request from 127.0.0.1 refused: Sec-Fetch-Site is cross-site."},
      // An older browser, or a page whose policy keeps its Referer whole.
      {"Host: 127.0.0.1:16502\r\nReferer: http://example.com/page?a=1\r\n", "HTTP/1.1 403 Forbidden",
       "[Warning] control request from 127.0.0.1 refused: Referer http://example.com/page?a=1 is another site."},
      {"Host: 127.0.0.1:16502\r\nReferer: http://127.0.0.1:8080/\r\n", "HTTP/1.1 403 Forbidden",
       "[Warning] control request from 127.0.0.1 refused: Referer http://127.0.0.1:8080/ is another site."},
      {"Referer: http://127.0.0.1:16502/\r\n", "HTTP/1.1 403 Forbidden",
       "[Warning] control request from 127.0.0.1 refused: Referer http://127.0.0.1:16502/ is another site."},
      {"Sec-Fetch-Site: same-origin\r\nHost: 127.0.0.1:16502\r\nReferer: http://127.0.0.1:16502/\r\n",
       "HTTP/1.1 200 OK", nullptr},
      {"Sec-Fetch-Site: none\r\nHost: localhost:16502\r\n", "HTTP/1.1 200 OK", nullptr},
      {"Host: localhost:16502\r\nReferer: http://localhost:16502/status\r\n", "HTTP/1.1 200 OK", nullptr},
      {"Host: 127.0.0.1:16502\r\n", "HTTP/1.1 200 OK", nullptr},
      {"Host: 127.0.0.7\r\n", "HTTP/1.1 200 OK", nullptr},
      {"Host: LocalHost:16502\r\n", "HTTP/1.1 200 OK", nullptr},
      {"Host: [::1]:16502\r\n", "HTTP/1.1 200 OK", nullptr},
      {"", "HTTP/1.1 200 OK", nullptr},
  };
  int allowed = 0;
  for (const auto& c : cases) {
    // The capture keeps the lines of earlier cases, so each case is judged by how much the count
    // grows.
    const int before = log.count("refused");
    RawCaller caller(server.port());
    caller.send("GET /change HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
    const std::string answer = caller.readToEnd();
    EXPECT_EQ(StatusOf(answer), c.status) << c.headers;
    // Counted as soon as the connection has ended, so the server has to log before it closes. A
    // served request must add no line.
    EXPECT_EQ(log.count("refused"), before + (c.line ? 1 : 0)) << c.headers;
    if (c.line) {
      EXPECT_EQ(log.last(), c.line);
      EXPECT_NE(answer.find("\r\n\r\nforbidden"), std::string::npos);
    }
    // Adds 1 for each case that expects no line: 8 of the 18.
    allowed += c.line == nullptr;
  }
  // Equal counts show that no refused request reached the handler, even though its caller could
  // not have read the answer.
  EXPECT_EQ(changes, allowed);
}

TEST(ControlServer, RefusedPeerIsClosedWithoutAnAnswer) {
  ControlServer server(OnLoopback());
  std::atomic<int> changes{0};
  std::vector<std::string> asked;
  server.setPeerCheck([&](const std::string& peer) {
    // The check gets the bare address, without a port. Recording each call lets the test see how
    // often and in which order it is asked.
    asked.push_back(peer);
    return peer != "127.0.0.9";
  });
  Serving(server, &changes);
  RawCaller refused(server.port(), "127.0.0.9");
  refused.send("GET /change HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.readToEnd(), "");
  RawCaller admitted(server.port(), "127.0.0.8");
  admitted.send("GET /change HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusOf(admitted.readToEnd()), "HTTP/1.1 200 OK");
  EXPECT_EQ(changes, 1);
  // One question per connection, in the order of connecting, and the refused request never reached
  // /change.
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.9", "127.0.0.8"}));
}

// Callers that trickle their requests hold only their own connections.
TEST(ControlServer, SixteenSlowCallersDoNotDelayANormalRequest) {
  ControlServer server(OnLoopback());
  std::atomic<int> changes{0};
  Serving(server, &changes);
  // Held by pointer because a RawCaller, with its io_context, cannot be moved when the vector
  // grows.
  std::vector<std::unique_ptr<RawCaller>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawCaller>(server.port()));
    // One byte at a time, "P", then "O", later "S": a POST that has begun but never gets as far as
    // its first line end. If such a caller occupied a handler thread, sixteen of them could hold
    // up the request below.
    ASSERT_TRUE(slow.back()->send("P"));
  }
  for (const auto& caller : slow) ASSERT_TRUE(caller->send("O"));
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(5, 0);  // far beyond a normal answer, far below the slow callers' time
  auto answer = client.Get("/change");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  for (const auto& caller : slow) {
    // Still open and unanswered: the normal request was served beside the slow ones, not after
    // they had been dropped.
    EXPECT_TRUE(caller->open());
    EXPECT_TRUE(caller->send("S"));
  }
  EXPECT_EQ(changes, 1);
}

TEST(ControlServer, ConnectionsOverTheCapAreClosedAtOnceWithOneLinePerBurst) {
  testing_support::LogCapture log;
  ControlOptions options = OnLoopback();
  options.maxConnections = 4;
  ControlServer server(options);
  Serving(server);
  const std::string line = "[Warning] control port has 4 connections open: further connections are closed.";
  std::vector<std::unique_ptr<RawCaller>> held;
  // These send nothing; an open connection counts towards the cap even without a request.
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawCaller>(server.port()));
  for (int i = 0; i < 3; ++i) {
    RawCaller extra(server.port());
    EXPECT_EQ(extra.readToEnd(), "");  // closed without reading its request
  }
  for (const auto& caller : held) EXPECT_TRUE(caller->open());
  // Three connections turned away in a row make one burst and so one line.
  EXPECT_EQ(log.count(line), 1);

  // One ends: a next caller is served (and held), and a new burst has its
  // own line.
  held[0]->send("GET /change HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusOf(held[0]->readToEnd()), "HTTP/1.1 200 OK");
  // Destroys the caller and with it closes the client's end of the connection.
  held.erase(held.begin());
  // Retried because the server may free the place a moment after the caller has gone. An attempt
  // turned away until then still belongs to the first burst and must not add a line, or the final
  // count of 2 would be exceeded.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    auto next = std::make_unique<RawCaller>(server.port());
    next->send("GET /change HTTP/1.0\r\n\r\n");
    if (StatusOf(next->readToEnd()) != "HTTP/1.1 200 OK") return false;
    // Keeps the client's end open after the answer. The next caller is expected to be turned away,
    // so such a connection must still count towards the cap of 4.
    held.push_back(std::move(next));
    return true;
  }));
  RawCaller extra(server.port());
  EXPECT_EQ(extra.readToEnd(), "");
  EXPECT_EQ(log.count(line), 2);
}

// Every connection ends at the deadline; only a request that was begun and
// not finished is worth a line.
TEST(ControlServer, RequestNotCompleteInTimeIsCutWithOneLineAndAnIdleConnectionQuietly) {
  testing_support::LogCapture log;
  ControlOptions options = OnLoopback();
  // Short enough to wait out in each case; the same number appears in the logged text.
  options.requestDeadline = 200ms;
  ControlServer server(options);
  std::atomic<int> changes{0};
  Serving(server, &changes);
  struct Case {
    const char* what;
    bool answeredFirst;  // one request answered before the wait
    std::string then;    // sent after that, or at once
    bool line;
  };
  const std::string change = "GET /change HTTP/1.1\r\n\r\n";
  // Empty lines do not begin a request, so they end as quietly as silence. On a kept connection
  // the first answer finishes its request, and only the bytes after it decide whether a line is
  // due.
  const Case cases[] = {
      {"nothing sent", false, "", false},
      {"empty lines only", false, "\r\n\r\n", false},
      {"request line begun", false, "GET /change HTTP/1.1\r\nHo", true},
      {"body missing", false, "POST /detect HTTP/1.1\r\nContent-Length: 2\r\n\r\n{", true},
      {"kept connection idle", true, "", false},
      {"next request begun on a kept connection", true, "GET /ch", true},
  };
  for (const auto& c : cases) {
    const int before = log.count("cut:");
    RawCaller caller(server.port());
    if (c.answeredFirst) {
      caller.send(change);
      EXPECT_EQ(StatusOf(caller.readAnswer()), "HTTP/1.1 200 OK") << c.what;
    }
    if (!c.then.empty()) caller.send(c.then);
    // A request that is cut gets no status at all, just the close. readAnswer has already taken
    // the first answer, so nothing of it can appear here.
    EXPECT_EQ(caller.readToEnd(), "") << c.what;
    EXPECT_EQ(log.count("cut:"), before + (c.line ? 1 : 0)) << c.what;
    if (c.line) {
      EXPECT_EQ(log.last(), "[Warning] control request from 127.0.0.1 cut: not complete within 200 ms.");
    }
  }
  // Only the two cases with a completed first request ran the handler; the /change cut within its
  // header did not.
  EXPECT_EQ(changes, 2);
}

// A caller that sends "Expect: 100-continue" (as .NET's clients do for a
// POST) waits for leave before it sends its body: it gets it, or its
// refusal, at once.
TEST(ControlServer, ACallerThatWaitsForLeaveToSendItsBodyGetsItOrItsRefusal) {
  testing_support::LogCapture log;
  ControlServer server(OnLoopback());
  Serving(server);
  // The end of a header, with its empty line, so it has to be appended last.
  const std::string expect = "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  RawCaller caller(server.port());
  for (int i = 0; i < 2; ++i) {  // and again on the kept connection
    caller.send("POST /detect HTTP/1.1\r\nHost: 127.0.0.1\r\n" + expect);
    // The interim answer has no Content-Length, so readAnswer returns its header alone. The body
    // is sent only after it, as a waiting caller would do.
    EXPECT_EQ(caller.readAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
    caller.send("{}");
    EXPECT_EQ(StatusOf(caller.readAnswer()), "HTTP/1.1 200 OK");
  }

  struct Case {
    std::string request;  // the body never follows
    const char* status;
  };
  // Everything here can be judged from the header: the announced size, the origin, the host and
  // the route. The refusal must therefore come in place of "100 Continue", since no body will
  // arrive to trigger it.
  const Case cases[] = {
      {"POST /detect HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 70000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /detect HTTP/1.1\r\nOrigin: http://example.com\r\n" + expect, "HTTP/1.1 403 Forbidden"},
      {"POST /detect HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n" + expect, "HTTP/1.1 403 Forbidden"},
      {"POST /detect HTTP/1.1\r\nHost: example.com\r\n" + expect, "HTTP/1.1 403 Forbidden"},
      {"POST /elsewhere HTTP/1.1\r\n" + expect, "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    RawCaller refused(server.port());
    refused.send(c.request);
    const std::string answer = refused.readToEnd();
    EXPECT_EQ(StatusOf(answer), c.status) << c.request;
    // The connection cannot be kept: the server does not know whether the announced body will
    // still follow, so it could not tell where a next request begins.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.request;
  }
}

// A handler thread that the system refuses must not end the I/O loop (nor
// the process): the request waits for a handler thread there is, and with
// none the I/O thread runs the handler itself.
TEST(ControlServer, RefusedHandlerThreadsStillAnswerEveryRequest) {
  testing_support::LogCapture log;
  // How many thread starts may still succeed. The hook captures it by reference, so setting it
  // later also steers the second server, which is built from the same options.
  std::atomic<int> threadsLeft{1};
  ControlOptions options = OnLoopback();
  options.startThread = [&](std::function<void()> body) {
    // The value before the decrement decides: 1 lets the first start through and leaves 0, and
    // each later start throws the error that std::thread itself throws when the system has no
    // thread to give.
    if (threadsLeft-- <= 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  ControlServer server(options);
  server.addRoute("GET", "/change", [&](const ControlRequest&) {
    // Only the first call waits, so the second request can finish once it gets a thread.
    if (++entered == 1) released.wait();
    return ControlResponse{};
  });
  ASSERT_TRUE(server.start());
  RawCaller first(server.port());
  first.send("GET /change HTTP/1.0\r\n\r\n");
  // The first request must be inside its handler before the second is sent, or the second might
  // take the only thread.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return entered == 1; }));
  // The one thread is busy and no other starts: the second waits for it.
  RawCaller second(server.port());
  second.send("GET /change HTTP/1.0\r\n\r\n");
  const std::string notStarted = "[Warning] control thread not started:";
  // The logged line proves that a thread was tried for the second request and refused, so the
  // count after it is not just read too early.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return log.count(notStarted) == 1; }));
  // While a handler thread exists, the I/O thread leaves the request to it. Running it there would
  // have raised the count to 2.
  EXPECT_EQ(entered, 1);
  release.set_value();
  EXPECT_EQ(StatusOf(first.readToEnd()), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusOf(second.readToEnd()), "HTTP/1.1 200 OK");
  server.stop();

  // No thread at all.
  threadsLeft = 0;
  ControlServer threadless(options);
  Serving(threadless);
  for (int i = 0; i < 2; ++i) {
    RawCaller caller(threadless.port());
    caller.send("POST /detect HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(StatusOf(caller.readToEnd()), "HTTP/1.1 200 OK");
  }
  // One failed start from the first server and one for each of the two requests here: a failure
  // does not stop the next request from trying again.
  EXPECT_EQ(log.count(notStarted), 3);
}

TEST(ControlServer, StopLetsAHandlerInProgressAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  ControlServer server(OnLoopback());
  server.addRoute("GET", "/change", [&](const ControlRequest&) {
    entered = true;
    released.wait();
    return ControlResponse{};
  });
  ASSERT_TRUE(server.start());
  RawCaller caller(server.port());
  caller.send("GET /change HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return entered.load(); }));
  RawCaller waiting(server.port());
  // On its own thread, because stop() waits for the handler that this test still holds.
  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  // Checked before the release, so idle connections are shown to end without waiting for the busy
  // one.
  EXPECT_EQ(waiting.readToEnd(), "");  // a connection without a request ends at once
  release.set_value();
  // The caller asked in HTTP/1.1 without "Connection: close"; the answer carries it because the
  // server is stopping.
  EXPECT_EQ(caller.readToEnd(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

}  // namespace

namespace {

// A route whose answer follows in three pieces, the last one made by fail
// when it is set.
void ServePieces(ControlServer& server, std::function<void()> fail = {}) {
  // pieces is called repeatedly: it fills *piece and returns whether more follow. The call that
  // returns false still delivers its piece, so the counts 1, 2 and 3 give true, true and false and
  // three pieces in all.
  server.addRoute("GET", "/pieces", [fail](const ControlRequest&) {
    ControlResponse response(200, "head;", "text/csv");
    // Made anew for each request and shared by pointer, because copies of the stored callable must
    // go on with the same count.
    auto count = std::make_shared<int>(0);
    response.pieces = [count, fail](std::string* piece) {
      ++*count;
      // Throws before *piece is set, so the third piece never exists. An empty function tests as
      // false and is skipped.
      if (*count == 3 && fail) fail();
      *piece = "piece" + std::to_string(*count) + ";";
      return *count < 3;
    };
    return response;
  });
}

}  // namespace

TEST(ControlServer, AnAnswerInPiecesIsChunkedForHttp11AndEndsAtTheCloseForHttp10) {
  ControlServer server(OnLoopback());
  ServePieces(server);
  ASSERT_TRUE(server.start());
  RawCaller modern(server.port());
  modern.send("GET /pieces HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The response's own body, "head;", goes out as the first chunk of 5 bytes, then 7 for each
  // piece, then the empty chunk that marks the end. The connection closes although the caller did
  // not ask for that.
  EXPECT_EQ(modern.readToEnd(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
            "Content-Type: text/csv\r\n\r\n"
            "5\r\nhead;\r\n7\r\npiece1;\r\n7\r\npiece2;\r\n7\r\npiece3;\r\n0\r\n\r\n");
  RawCaller old(server.port());
  old.send("GET /pieces HTTP/1.0\r\n\r\n");
  // HTTP/1.0 knows no chunks: there are no sizes and no length, and only the close tells the
  // caller that the answer is over.
  EXPECT_EQ(old.readToEnd(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/csv\r\n\r\n"
            "head;piece1;piece2;piece3;");
}

TEST(ControlServer, APieceThatThrowsCutsTheAnswerWithoutItsEnd) {
  testing_support::LogCapture log;
  ControlServer server(OnLoopback());
  ServePieces(server, [] { throw std::runtime_error("the journal cannot be read"); });
  ASSERT_TRUE(server.start());
  RawCaller caller(server.port());
  caller.send("GET /pieces HTTP/1.1\r\n\r\n");
  // The 200 has already been sent when the third piece fails, so the status cannot report the
  // failure; the missing last chunk has to.
  const std::string answer = caller.readToEnd();
  EXPECT_NE(answer.find("7\r\npiece2;\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("0\r\n\r\n"), std::string::npos) << "a cut answer has no last chunk";
  EXPECT_EQ(log.last(), "[Error] control answer cut: the journal cannot be read.");
}

TEST(ControlServer, PrefixRoutesServeLongerPathsAndTheExactPathComesFirst) {
  ControlServer server(OnLoopback());
  RouteOptions prefix;
  prefix.prefix = true;
  // /a/b/c lies under both prefixes. The longer one must win although the shorter was added first,
  // and /a/x must win although it was added last.
  server.addRoute("GET", "/a/", [](const ControlRequest& r) { return ControlResponse(200, "a:" + r.path); }, prefix);
  server.addRoute("GET", "/a/b/", [](const ControlRequest& r) { return ControlResponse(200, "ab:" + r.query); }, prefix);
  server.addRoute("GET", "/a/x", [](const ControlRequest&) { return ControlResponse(200, "exact"); });
  ASSERT_TRUE(server.start());
  httplib::Client client("127.0.0.1", server.port());
  // The client must send the %20 as written, so that the test sees the server's decoding and not
  // the client's encoding.
  client.set_url_encode(false);
  EXPECT_EQ(client.Get("/a/one%20two")->body, "a:/a/one two");
  // The query keeps its %20, while the path in the line above is decoded.
  EXPECT_EQ(client.Get("/a/b/c?d=%20e")->body, "ab:d=%20e");
  EXPECT_EQ(client.Get("/a/x")->body, "exact");
  EXPECT_EQ(client.Get("/a/")->status, 404) << "a prefix alone is no path of it";
  EXPECT_EQ(client.Get("/a")->status, 404);
}
