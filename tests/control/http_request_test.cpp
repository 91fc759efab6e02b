/*
 * Feeds byte streams to HttpRequestReader without any socket and checks the state it reaches, the
 * refusal status, the parsed request and how many bytes it took. Complete requests and refusals go
 * through FeedEveryWay, which repeats a stream with different cuts because a network may split it
 * anywhere; tests about a moment within a request feed the reader directly. The remaining tests
 * compare the text of the response formatters, both for whole answers and for answers in pieces.
 */
#include "service/control/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using State = HttpRequestReader::State;

// What a reader made of a stream: its state, refusal, the request and how
// many bytes it took.
struct Outcome {
  State state = State::Reading;
  int refusal = 0;
  HttpRequest request;
  std::size_t taken = 0;
};

// Cuts are rising offsets into the stream. With 10 bytes and a cut at 4 the reader gets bytes 0 to
// 3 and then 4 to 9; without cuts it gets everything at once. Pieces are fed even after the
// request is done or refused, so taken also shows whether a finished reader leaves later bytes
// alone.
Outcome FeedInPieces(const std::string& stream, const std::vector<std::size_t>& cuts) {
  HttpRequestReader reader;
  Outcome outcome;
  std::size_t begin = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (const std::size_t end : ends) {
    outcome.taken += reader.feed(stream.data() + begin, end - begin);
    begin = end;
  }
  outcome.state = reader.state();
  outcome.refusal = reader.refusal();
  outcome.request = reader.request();
  return outcome;
}

// The stream whole, cut once at every offset, and byte by byte all give
// the same outcome.
Outcome FeedEveryWay(const std::string& stream) {
  const Outcome whole = FeedInPieces(stream, {});
  auto same = [&](const Outcome& other, const std::string& how) {
    EXPECT_EQ(other.state, whole.state) << how;
    EXPECT_EQ(other.refusal, whole.refusal) << how;
    // A refusal may come within a piece; a request ends where it ends.
    if (whole.state == State::Done) {
      EXPECT_EQ(other.taken, whole.taken) << how;
    }
    EXPECT_EQ(other.request.body, whole.request.body) << how;
    EXPECT_EQ(other.request.headers, whole.request.headers) << how;
  };
  // One cut at every offset costs time that grows with the square of the length. A stream of 20005
  // bytes is therefore cut at 1, 998, 1995 and so on, and the pass byte by byte is left out.
  const std::size_t step = stream.size() > 4096 ? 997 : 1;  // big inputs: a sample of cuts
  for (std::size_t cut = 1; cut < stream.size(); cut += step) {
    same(FeedInPieces(stream, {cut}), "cut at " + std::to_string(cut));
  }
  if (stream.size() <= 4096) {
    std::vector<std::size_t> bytes;
    // With every offset as a cut, each piece is a single byte.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) bytes.push_back(cut);
    same(FeedInPieces(stream, bytes), "byte by byte");
  }
  return whole;
}

std::string Fields(std::size_t count) {
  std::string fields;
  for (std::size_t i = 0; i < count; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  return fields;
}

TEST(HttpRequestReader, ReadsARequestAndLeavesWhatFollows) {
  const std::string first = "POST /chargeCardInfo?x=1 HTTP/1.1\r\nHost: 127.0.0.1:16502\r\n"
                            "Content-Length: 4\r\ncontent-type:  application/json \r\n\r\n{}{}";
  // Content-Length is 4, so the body is "{}{}" and the second request starts right after it. taken
  // must stop there, or the start of a pipelined request would be lost.
  const Outcome outcome = FeedEveryWay(first + "GET /change HTTP/1.1\r\n\r\n");
  ASSERT_EQ(outcome.state, State::Done);
  EXPECT_EQ(outcome.taken, first.size());
  EXPECT_EQ(outcome.request.method, "POST");
  EXPECT_EQ(outcome.request.path, "/chargeCardInfo");
  EXPECT_EQ(outcome.request.query, "x=1");
  EXPECT_EQ(outcome.request.body, "{}{}");
  // The field was sent as "content-type" with spaces around its value: names are found whatever
  // their case, and values come back trimmed.
  ASSERT_NE(outcome.request.header("Content-Type"), nullptr);
  EXPECT_EQ(*outcome.request.header("Content-Type"), "application/json");
  EXPECT_TRUE(outcome.request.keepAlive());
}

TEST(HttpRequestReader, ConnectionTermsFollowTheVersion) {
  struct Case {
    std::string stream;
    int minor;
    bool keepAlive;
  };
  // HTTP/1.0 closes unless the caller asks to keep the connection, and HTTP/1.1 keeps it unless
  // the caller asks to close.
  const Case cases[] = {
      {"GET /change HTTP/1.0\r\n\r\n", 0, false},
      {"GET /change HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0, true},
      {"GET /change HTTP/1.1\r\nConnection: close\r\n\r\n", 1, false},
      {"\r\n\nGET /ch%61nge HTTP/1.1\n\n", 1, true},  // bare line ends, empty lines first
  };
  for (const auto& c : cases) {
    const Outcome outcome = FeedEveryWay(c.stream);
    ASSERT_EQ(outcome.state, State::Done) << c.stream;
    EXPECT_EQ(outcome.request.path, "/change") << c.stream;
    EXPECT_EQ(outcome.request.minorVersion, c.minor) << c.stream;
    EXPECT_EQ(outcome.request.keepAlive(), c.keepAlive) << c.stream;
  }
}

TEST(HttpRequestReader, LimitsAndGrammarEndTheRequestWithTheirStatus) {
  // "GET /" has 5 bytes and " HTTP/1.1" has 9, hence the 14: the line is exactly 8192 bytes, not
  // counting its line end.
  const std::string line8k = "GET /" + std::string(8192 - 14, 'a') + " HTTP/1.1";
  ASSERT_EQ(line8k.size(), 8192u);
  const std::string head = "POST /detect HTTP/1.1\r\n";
  // Header lines and the empty line that ends them fill 64 KiB at most.
  const std::string fullHeader = "X-: " + std::string(64 * 1024 - 8, 'v') + "\r\n\r\n";
  const std::string overHeader = "X-: " + std::string(64 * 1024 - 7, 'v') + "\r\n\r\n";
  struct Case {
    std::string stream;
    State state;
    int refusal;
  };
  // Limits come in pairs, the largest size that passes and the first that does not. Empty lines
  // before a request count against the request line, so 9000 of them give 414. A length too large
  // for 64 bits is malformed (400), not merely too large (413). Repeated Content-Length fields
  // pass if they agree, but a second Host does not. The explicit 10 keeps the zero byte in the
  // string, which would otherwise end there.
  const Case cases[] = {
      {line8k + "\r\n\r\n", State::Done, 0},
      {"GET /" + std::string(8192 - 13, 'a') + " HTTP/1.1\r\n\r\n", State::Refused, 414},
      {"GET /" + std::string(20000, 'a'), State::Refused, 414},  // no line end ever
      {std::string(9000, '\n'), State::Refused, 414},
      {head + Fields(100) + "\r\n", State::Done, 0},
      {head + Fields(101) + "\r\n", State::Refused, 431},
      {head + fullHeader, State::Done, 0},
      {head + overHeader, State::Refused, 431},
      {head + "X-: " + std::string(70000, 'v'), State::Refused, 431},  // no line end ever
      {head + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'b'), State::Done, 0},
      {head + "Content-Length: 65537\r\n\r\n", State::Refused, 413},
      {head + "Content-Length: 99999999999999999999\r\n\r\n", State::Refused, 400},
      {head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n", State::Refused, 400},
      {head + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", State::Done, 0},
      {head + "Content-Length: -1\r\n\r\n", State::Refused, 400},
      {head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", State::Refused, 411},
      {head + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", State::Refused, 415},
      {head + "Content-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}", State::Done, 0},
      {head + "Host: a\r\nHost: b\r\n\r\n", State::Refused, 400},
      {head + "X: 1\r\n folded\r\n\r\n", State::Refused, 400},
      {head + "X : 1\r\n\r\n", State::Refused, 400},
      {head + "no colon\r\n\r\n", State::Refused, 400},
      {head + std::string("X: a\0b\r\n\r\n", 10), State::Refused, 400},
      {"GET /change HTTP/2.0\r\n\r\n", State::Refused, 505},
      {"GET /change HTTP/1.1 x\r\n\r\n", State::Refused, 400},
      {"GET  /change HTTP/1.1\r\n\r\n", State::Refused, 400},
      {"GET http://x/change HTTP/1.1\r\n\r\n", State::Refused, 400},
      {"G(T /change HTTP/1.1\r\n\r\n", State::Refused, 400},
      {"GET /change HTTQ/1.1\r\n\r\n", State::Refused, 400},
  };
  for (const auto& c : cases) {
    const Outcome outcome = FeedEveryWay(c.stream);
    // Only the start of the stream is printed, since some are tens of thousands of bytes long.
    EXPECT_EQ(outcome.state, c.state) << c.stream.substr(0, 80);
    EXPECT_EQ(outcome.refusal, c.refusal) << c.stream.substr(0, 80);
  }
}

// The moments the server acts on: a request begun (a cut one is logged),
// its header read (judged, and told to go on when it waits for that) before
// its body.
TEST(HttpRequestReader, TellsWhenARequestBeganAndItsHeaderIsRead) {
  struct Case {
    std::string stream;
    bool begun;
    bool headerRead;
    bool expectsContinue;
  };
  const std::string head = "POST /detect HTTP/1.1\r\nContent-Length: 2\r\n";
  // Empty lines do not begin a request; the first other byte does. The header counts as read at
  // its empty line, whether or not part of the body has come. The value of Expect is compared
  // without regard to case, and HTTP/1.0 requests are not taken to wait.
  const Case cases[] = {
      {"", false, false, false},
      {"\r\n\r", false, false, false},
      {"\r\nG", true, false, false},
      {"GET /change HTTP/1.1\r\nHost: 127.0.0.1\r\n", true, false, false},
      {head + "\r\n", true, true, false},
      {head + "\r\n{", true, true, false},
      {head + "Expect: 100-continue\r\n\r\n", true, true, true},
      {head + "expect: 100-Continue\r\n\r\n", true, true, true},
      {head + "Expect: something-else\r\n\r\n", true, true, false},
      {"POST /detect HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", true, true, false},
  };
  for (const auto& c : cases) {
    HttpRequestReader reader;
    // None of these streams completes a request, so the reader must take every byte and still want
    // more.
    EXPECT_EQ(reader.feed(c.stream.data(), c.stream.size()), c.stream.size());
    ASSERT_EQ(reader.state(), State::Reading) << c.stream;
    EXPECT_EQ(reader.begun(), c.begun) << c.stream;
    EXPECT_EQ(reader.headerRead(), c.headerRead) << c.stream;
    // request() is asked only once the header has been read; before that the answer counts as
    // false.
    EXPECT_EQ(reader.headerRead() && reader.request().expectsContinue(), c.expectsContinue) << c.stream;
  }
}

// What breaks a limit is refused as soon as it does: the reader never takes
// much more than the limit of the part it reads.
TEST(HttpRequestReader, NeverTakesMuchBeyondALimit) {
  struct Case {
    std::string stream;
    std::size_t most;
  };
  // The second bound is the 16 bytes of "GET / HTTP/1.1" with its line end, the 64 KiB of header
  // and one byte more.
  const Case cases[] = {
      {"GET /" + std::string(1 << 20, 'a'), 8 * 1024 + 3},
      {"GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'v'), 16 + 64 * 1024 + 1},
  };
  for (const auto& c : cases) {
    HttpRequestReader reader;
    std::size_t taken = 0;
    // Feeds 1000 bytes at a time, the last piece shorter, and stops at the first refusal, so taken
    // shows how far the reader got into the 1 MiB.
    for (std::size_t at = 0; at < c.stream.size() && reader.state() == State::Reading; at += 1000) {
      taken += reader.feed(c.stream.data() + at, std::min<std::size_t>(1000, c.stream.size() - at));
    }
    EXPECT_EQ(reader.state(), State::Refused);
    // The extra 1000 allow for a reader that takes the whole piece in which the limit is passed.
    EXPECT_LE(taken, c.most + 1000);
  }
}

TEST(HttpResponse, WrittenAsTheCallersKnowIt) {
  // The last text decides about the connection: if it is set, it becomes the Keep-Alive field; if
  // it is empty, the answer says "Connection: close" instead.
  EXPECT_EQ(FormatHttpResponse(200, "text/plain", "", "timeout=10, max=5"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n"
            "Keep-Alive: timeout=10, max=5\r\n\r\n");
  EXPECT_EQ(FormatHttpResponse(500, "text/plain", "", ""),
            "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n"
            "Content-Type: text/plain\r\n\r\n");
  // An empty content type leaves the Content-Type line out altogether.
  EXPECT_EQ(FormatHttpResponse(404, "", "", ""),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(FormatHttpResponse(403, "text/plain", "forbidden", ""),
            "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 9\r\n"
            "Content-Type: text/plain\r\n\r\nforbidden");
  // Extra fields follow Content-Type in the order given.
  EXPECT_EQ(FormatHttpResponse(200, "text/css", "b{}", "", {{"X-Frame-Options", "DENY"}, {"Cache-Control", "no-store"}}),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n"
            "Content-Type: text/css\r\nX-Frame-Options: DENY\r\nCache-Control: no-store\r\n\r\nb{}");
}

TEST(HttpRequestReader, TheQueryIsKeptAsSentAndThePathDecoded) {
  // Only the first question mark separates path and query; the second belongs to the query.
  // Decoding applies to the path alone, so %20 becomes a space there and stays as sent after the
  // mark.
  const Outcome outcome = FeedEveryWay("GET /orders/A%201?state=1&x=%20?y HTTP/1.1\r\n\r\n");
  ASSERT_EQ(outcome.state, State::Done);
  EXPECT_EQ(outcome.request.path, "/orders/A 1");
  EXPECT_EQ(outcome.request.query, "state=1&x=%20?y");
  EXPECT_EQ(FeedEveryWay("GET /status HTTP/1.1\r\n\r\n").request.query, "");
}

TEST(HttpResponse, AnAnswerInPiecesIsChunkedForHttp11) {
  // The last argument is the minor version: 1 announces chunks, 0 leaves the end to the close.
  EXPECT_EQ(FormatHttpStreamHead(200, "text/csv", 1),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
            "Content-Type: text/csv\r\n\r\n");
  EXPECT_EQ(FormatHttpStreamHead(200, "text/csv", 0),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/csv\r\n\r\n");
  // Chunk sizes are hexadecimal: 26 bytes are announced as 1a.
  EXPECT_EQ(FormatHttpStreamPiece(std::string(26, 'a'), 1), "1a\r\n" + std::string(26, 'a') + "\r\n");
  // For HTTP/1.1 an empty piece is the chunk that ends the answer, so one in the middle would end
  // it early. For HTTP/1.0 it adds nothing.
  EXPECT_EQ(FormatHttpStreamPiece("", 1), "0\r\n\r\n");
  EXPECT_EQ(FormatHttpStreamPiece("abc", 0), "abc");
  EXPECT_EQ(FormatHttpStreamPiece("", 0), "");
}

}  // namespace
