// A Pubwin answer as it comes off the socket: the reader cuts header and
// body out of the bytes fed in pieces of a fuzzer-chosen size, and the body
// it hands over (or the whole input) is read into host records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/adapters/pubwin_frame.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the stream is split into reads.
  const std::size_t piece = 1 + data[0];
  const std::string bytes = kqfuzz::Text(data + 1, size - 1);
  PubwinAnswerReader reader;
  std::size_t offset = 0;
  while (offset < bytes.size() && reader.wanted() > 0) {
    const std::size_t chunk = std::min({piece, reader.wanted(), bytes.size() - offset});
    const std::size_t taken = reader.feed(bytes.data() + offset, chunk);
    if (taken == 0) break;
    offset += taken;
  }
  if (reader.state() != PubwinAnswerReader::State::Header &&
      reader.state() != PubwinAnswerReader::State::BadHeader) {
    PubwinHeaderAcceptable(reader.header());
  }
  if (reader.state() == PubwinAnswerReader::State::Done) {
    ParsePubwinHosts(reader.takeBody());
  }
  if (bytes.size() >= kPubwinHeaderSize) {
    PubwinHeaderAcceptable(DecodePubwinHeader(bytes.data()));
    ParsePubwinHosts(bytes.substr(kPubwinHeaderSize));
  }
  return 0;
}
