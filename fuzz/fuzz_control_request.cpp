// The control port's request reading: the input is a byte stream as a
// caller would send it, read request after request the way the server does
// (the bytes after a request start the next one), once whole and once in
// pieces whose size the first byte picks. Both readings must agree, and no
// request may come out beyond the limits; the Host and cross-site checks
// and the answer writer see every request too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "service/control/http_request.h"
#include "service/control/peer_allow.h"

namespace {

struct Reading {
  std::vector<HttpRequest> requests;
  int refusal = 0;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

// Requests read from the stream fed in pieces of at most `piece` bytes.
Reading ReadAll(std::string_view stream, std::size_t piece) {
  const HttpRequestLimits limits;
  Reading reading;
  HttpRequestReader reader(limits);
  std::string pending;
  std::size_t at = 0;
  while (at < stream.size() || !pending.empty()) {
    if (pending.empty()) {
      const std::size_t size = std::min(piece, stream.size() - at);
      pending.assign(stream.data() + at, size);
      at += size;
    }
    const std::size_t taken = reader.feed(pending.data(), pending.size());
    Check(taken <= pending.size());
    pending.erase(0, taken);
    if (reader.state() == HttpRequestReader::State::Refused) {
      reading.refusal = reader.refusal();
      return reading;
    }
    if (reader.state() == HttpRequestReader::State::Done) {
      const HttpRequest& request = reader.request();
      Check(request.body.size() <= limits.body);
      Check(request.headers.size() <= limits.headerFields);
      reading.requests.push_back(request);
      reader = HttpRequestReader(limits);
    } else {
      Check(pending.empty());
    }
  }
  return reading;
}

bool Same(const Reading& a, const Reading& b) {
  if (a.refusal != b.refusal || a.requests.size() != b.requests.size()) return false;
  for (std::size_t i = 0; i < a.requests.size(); ++i) {
    const HttpRequest& x = a.requests[i];
    const HttpRequest& y = b.requests[i];
    if (x.method != y.method || x.path != y.path || x.minorVersion != y.minorVersion ||
        x.headers != y.headers || x.body != y.body) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const Reading whole = ReadAll(stream, stream.size() + 1);
  Check(Same(whole, ReadAll(stream, piece)));
  for (const HttpRequest& request : whole.requests) {
    const std::string* host = request.header("Host");
    if (host) HostNamesThisMachine(*host, "10.0.0.9");
    if (const std::string* site = request.header("Sec-Fetch-Site")) FetchFromAnotherSite(*site);
    if (const std::string* referer = request.header("Referer")) RefererFromAnotherSite(*referer, host);
    request.expectsContinue();
    const std::string answer = FormatHttpResponse(200, "text/plain", request.body, "timeout=10, max=5");
    Check(answer.size() > request.body.size());
  }
  return 0;
}
