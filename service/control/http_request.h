// One HTTP/1.x request of the local control port read from a byte stream,
// without any I/O, and the answer written back. The reader holds to fixed
// limits while it reads, so that no caller can make it keep more than about
// the request line, the header and the body limits together; what breaks a
// limit or the grammar ends the request with the status to answer.
// Plain functions and a reader object; one reader is used by one thread at
// a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpRequestLimits {
  std::size_t requestLine = 8 * 1024;  // without its line end
  std::size_t headerBytes = 64 * 1024;  // every header line with its line end
  std::size_t headerFields = 100;
  std::size_t body = 64 * 1024;  // bytes on the wire: no coding is undone
};

struct HttpRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::string query;  // what follows the first '?', as sent (not decoded)
  int minorVersion = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, values trimmed
  std::string body;

  // The first header of that name (any case); null when absent.
  const std::string* header(std::string_view name) const;
  // Whether the client asks to keep the connection: HTTP/1.1 unless
  // "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
  bool keepAlive() const;
  // Whether the client waits for "100 Continue" before it sends its body:
  // "Expect: 100-continue" in HTTP/1.1 (HTTP/1.0 knows no such wait).
  bool expectsContinue() const;
};

class HttpRequestReader final {
 public:
  enum class State { Reading, Done, Refused };

  explicit HttpRequestReader(HttpRequestLimits limits = {}) : mLimits(limits) {}

  // Takes bytes of the stream up to the end of the request and returns how
  // many it took; the rest belong to whatever follows. Takes nothing once
  // Done or Refused.
  std::size_t feed(const char* data, std::size_t size);
  State state() const { return mState; }
  // Once Refused: 400 bad grammar, 411 a transfer coding (chunked bodies are
  // not taken), 413 body over the limit, 414 request line over the limit,
  // 415 a content coding other than identity, 431 header over its limits,
  // 505 an HTTP version other than 1.0 and 1.1.
  int refusal() const { return mRefusal; }
  // The request once Done; its method, path and headers already once
  // headerRead().
  const HttpRequest& request() const { return mRequest; }
  // Whether the header is read whole (while Reading: the body is still to
  // come). Not for a Refused reader.
  bool headerRead() const { return mPart == Part::Body; }
  // Whether a byte of a request has come: the empty lines that may come
  // before a request do not count.
  bool begun() const {
    return mPart != Part::RequestLine || mLine.find_first_not_of("\r\n") != std::string::npos;
  }

 private:
  enum class Part { RequestLine, Headers, Body };

  std::size_t feedLine(const char* data, std::size_t size);
  void lineComplete();
  void requestLineComplete(std::string_view line);
  void headerLineComplete(std::string_view line);
  void headersComplete();
  void refuse(int status);

  HttpRequestLimits mLimits;
  State mState = State::Reading;
  Part mPart = Part::RequestLine;
  int mRefusal = 0;
  std::string mLine;
  std::size_t mSkipped = 0;  // empty lines before the request line
  std::size_t mHeaderBytes = 0;
  std::size_t mBodyWanted = 0;
  HttpRequest mRequest;
};

// Header lines of an answer beyond those the server writes itself: names
// and values are the routes' own text, never a caller's.
using HttpHeaderLines = std::vector<std::pair<std::string, std::string>>;

// The whole answer: status line, "Connection: close" when keepAliveTerms is
// empty (the connection ends after it), Content-Length, Content-Type (only
// when given), "Keep-Alive: <keepAliveTerms>" otherwise, the extra lines in
// their order, then the body.
std::string FormatHttpResponse(int status, std::string_view contentType, std::string_view body,
                               std::string_view keepAliveTerms, const HttpHeaderLines& extra = {});
// The head of an answer whose body follows in pieces and ends the
// connection: chunked for HTTP/1.1 (so that a cut answer shows as cut),
// up to the close for HTTP/1.0.
std::string FormatHttpStreamHead(int status, std::string_view contentType, int minorVersion);
// One piece of such a body as it goes on the wire; empty text makes the
// end (HTTP/1.0: nothing), so pieces in between are never empty.
std::string FormatHttpStreamPiece(std::string_view piece, int minorVersion);
