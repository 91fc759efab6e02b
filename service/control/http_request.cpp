/*
 * Parses one HTTP/1.x request from bytes that may arrive in pieces of any size, and formats
 * answers for the wire. feed moves body bytes straight into the request and gives everything else
 * to feedLine, which gathers a line in mLine until its line end; lineComplete then passes it on
 * according to mPart, which goes from RequestLine to Headers to Body and never back. A breach ends
 * in refuse, after which feed takes nothing more. The Format functions share no state with the
 * reader; a streamed answer needs its head, then its pieces, then an empty piece, with the same
 * minorVersion throughout.
 */
#include "service/control/http_request.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/text.h"

namespace {

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Control characters other than the tab have no place in a field value.
bool IsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

bool IsTarget(std::string_view text) {
  return !text.empty() && text.front() == '/' && std::all_of(text.begin(), text.end(), [](char c) {
    return c > 0x20 && c < 0x7F;
  });
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a % not followed by two hex digits stays as it is.
std::string DecodePath(std::string_view path) {
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // One pass only: "%2541" becomes "%41", not "A", as decoded text is not looked at again.
    if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 &&
        HexValue(path[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  return decoded;
}

// Decimal digits only; false for anything else or a value beyond 64 bits.
bool ReadLength(std::string_view text, std::uint64_t* value) {
  // Nineteen digits come to 10^19 - 1 at most, which fits in 64 unsigned bits, so the sum below
  // cannot overflow; longer text is refused even when it only has leading zeros.
  if (text.empty() || text.size() > 19) return false;
  *value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

const char* ReasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (EqualsIgnoringAsciiCase(field.first, name)) return &field.second;
  }
  return nullptr;
}

bool HttpRequest::keepAlive() const {
  const std::string* connection = header("Connection");
  if (minorVersion == 0) return connection != nullptr && EqualsIgnoringAsciiCase(*connection, "keep-alive");
  return connection == nullptr || !EqualsIgnoringAsciiCase(*connection, "close");
}

bool HttpRequest::expectsContinue() const {
  const std::string* expect = header("Expect");
  return minorVersion == 1 && expect != nullptr && EqualsIgnoringAsciiCase(*expect, "100-continue");
}

std::size_t HttpRequestReader::feed(const char* data, std::size_t size) {
  std::size_t taken = 0;
  while (mState == State::Reading && taken < size) {
    if (mPart == Part::Body) {
      // Takes no more than the body still lacks, so that the bytes after it stay with the caller:
      // with 5 wanted and 8 at hand, 5 are taken and 3 left.
      const std::size_t part = std::min(size - taken, mBodyWanted);
      mRequest.body.append(data + taken, part);
      mBodyWanted -= part;
      taken += part;
      if (mBodyWanted == 0) mState = State::Done;
    } else {
      taken += feedLine(data + taken, size - taken);
    }
  }
  return taken;
}

// Takes bytes up to and including the next line end, refusing a line that
// grows past what its part may still hold before its end arrives.
std::size_t HttpRequestReader::feedLine(const char* data, std::size_t size) {
  const char* end = std::find(data, data + size, '\n');
  // Counts the line feed when there is one; without it the whole input goes into mLine and the
  // next feed continues from there.
  const std::size_t part = static_cast<std::size_t>(end - data) + (end == data + size ? 0 : 1);
  mLine.append(data, part);
  if (mPart == Part::RequestLine) {
    // Room for the line end too; empty lines before the request count.
    if (mSkipped + mLine.size() > mLimits.requestLine + 2) refuse(414);
  } else if (mHeaderBytes + mLine.size() > mLimits.headerBytes) {
    refuse(431);
  }
  if (mState == State::Reading && !mLine.empty() && mLine.back() == '\n') lineComplete();
  return part;
}

void HttpRequestReader::lineComplete() {
  // The text moves to a local because the views taken below must outlive mLine, which refuse
  // clears and the next line reuses.
  const std::string whole = std::move(mLine);
  mLine.clear();
  std::string_view line(whole);
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (mPart == Part::RequestLine) {
    // A client may send line ends before its request: they are passed over
    // within the request line's room.
    if (line.empty()) {
      mSkipped += whole.size();
      return;
    }
    // feedLine leaves room for CR LF, so a line ending in a bare LF can still be one byte too
    // long: with the limit at 8192, 8193 bytes and the LF make 8194 and pass there.
    if (line.size() > mLimits.requestLine) return refuse(414);
    return requestLineComplete(line);
  }
  mHeaderBytes += whole.size();
  if (line.empty()) return headersComplete();
  headerLineComplete(line);
}

void HttpRequestReader::requestLineComplete(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces may stand in the line; a missing or a third one is bad grammar.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return refuse(400);
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!IsToken(method) || !IsTarget(target)) return refuse(400);
  // The size test comes first, so the fixed positions exist: in "HTTP/1.1" the digits are at 5 and
  // 7 and the dot at 6. A well-formed "HTTP/2.0" passes here and gets 505 below, while "HTTP/x.1"
  // gets 400.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      !IsDigit(version[5]) || !IsDigit(version[7])) {
    return refuse(400);
  }
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return refuse(505);
  mRequest.method = std::string(method);
  // The split comes before the decoding, so an encoded question mark stays in the path:
  // "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1".
  const std::size_t question = target.find('?');
  mRequest.path = DecodePath(target.substr(0, question));
  if (question != std::string_view::npos) mRequest.query = std::string(target.substr(question + 1));
  mRequest.minorVersion = version[7] - '0';
  mPart = Part::Headers;
}

void HttpRequestReader::headerLineComplete(std::string_view line) {
  const std::size_t colon = line.find(':');
  // A name followed at once by its colon; folded lines are not taken.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return refuse(400);
  const std::string_view value = Trim(line.substr(colon + 1));
  if (!IsFieldValue(value)) return refuse(400);
  // Tested before the field is added, so headerFields is the most that are kept: at 100, the 101st
  // is refused.
  if (mRequest.headers.size() >= mLimits.headerFields) return refuse(431);
  mRequest.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

void HttpRequestReader::headersComplete() {
  std::size_t hosts = 0;
  bool lengthSeen = false;
  std::uint64_t length = 0;
  for (const auto& [name, value] : mRequest.headers) {
    if (EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) return refuse(411);
    if (EqualsIgnoringAsciiCase(name, "Content-Encoding") && !EqualsIgnoringAsciiCase(value, "identity")) return refuse(415);
    if (EqualsIgnoringAsciiCase(name, "Host")) ++hosts;
    if (EqualsIgnoringAsciiCase(name, "Content-Length")) {
      std::uint64_t next = 0;
      // Repeated lengths must agree: 5 and 5 is taken as 5, but 5 and 6 is refused, since the end
      // of the body would be ambiguous.
      if (!ReadLength(value, &next) || (lengthSeen && next != length)) return refuse(400);
      lengthSeen = true;
      length = next;
    }
  }
  if (hosts > 1) return refuse(400);
  if (length > mLimits.body) return refuse(413);
  mBodyWanted = static_cast<std::size_t>(length);
  // Set only after the checks above have passed: headerRead() goes by mPart and must stay false
  // for a refused header.
  mPart = Part::Body;
  // A request without a body is done here, as no further byte may come that would make feed finish
  // it.
  if (mBodyWanted == 0) mState = State::Done;
}

void HttpRequestReader::refuse(int status) {
  mState = State::Refused;
  mRefusal = status;
  mLine.clear();
}

std::string FormatHttpResponse(int status, std::string_view contentType, std::string_view body,
                               std::string_view keepAliveTerms, const HttpHeaderLines& extra) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
  if (keepAliveTerms.empty()) text += "Connection: close\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!contentType.empty()) text.append("Content-Type: ").append(contentType).append("\r\n");
  if (!keepAliveTerms.empty()) text.append("Keep-Alive: ").append(keepAliveTerms).append("\r\n");
  for (const auto& [name, value] : extra) text.append(name).append(": ").append(value).append("\r\n");
  text += "\r\n";
  text += body;
  return text;
}

std::string FormatHttpStreamHead(int status, std::string_view contentType, int minorVersion) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
  text += "Connection: close\r\n";
  if (minorVersion >= 1) text += "Transfer-Encoding: chunked\r\n";
  if (!contentType.empty()) text.append("Content-Type: ").append(contentType).append("\r\n");
  text += "\r\n";
  return text;
}

std::string FormatHttpStreamPiece(std::string_view piece, int minorVersion) {
  if (minorVersion < 1) return std::string(piece);
  if (piece.empty()) return "0\r\n\r\n";  // the last chunk, without trailers
  // Room for 16 hex digits, CR LF and the closing zero, 19 bytes in all; a piece of 26 bytes gets
  // the size line "1a".
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::string text = size;
  text.append(piece);
  text += "\r\n";
  return text;
}
