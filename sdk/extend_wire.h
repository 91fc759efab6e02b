// The line protocol between the SDK stand-in library and the billing server
// (simulator): one compact JSON object per line, ended by '\n'.
//
//   library -> server  {"op":"hello","key":K}            first line of a connection
//   server -> library  {"op":"welcome"}                  the key is accepted
//                      {"op":"refused","code":C}          refused; the server then closes
//   library -> server  {"op":"request","id":N,"text":T}  T: the ExtOperation request as given
//   server -> library  {"op":"answer","id":N,"text":T}   the callback gets code 0 and T
//                      {"op":"answer","id":N,"code":C}   the callback gets code C, no text
//
// Ids are chosen by the library, unique per connection; an answer whose id
// is not pending (late, after a time-out) is ignored. Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kqextend {

enum class WireOp { Hello, Welcome, Refused, Request, Answer };

struct WireMessage {
  WireOp op = WireOp::Hello;
  std::string key;         // Hello
  std::uint64_t id = 0;    // Request, Answer
  std::string text;        // Request, Answer with code 0
  std::uint32_t code = 0;  // Refused; Answer: non-zero means a failure without text
};

// One line, '\n' included.
std::string EncodeWire(const WireMessage& message);
// A line without its '\n'; nullopt when it is not a message of the protocol.
std::optional<WireMessage> DecodeWire(const std::string& line);

// Cuts a byte stream into lines.
class LineBuffer final {
 public:
  explicit LineBuffer(std::size_t maxLine = 4 * 1024 * 1024) : mMaxLine(maxLine) {}

  std::string& input() { return mData; }  // append received bytes here
  // The next complete line without its '\n'.
  std::optional<std::string> nextLine();
  // True when the unfinished line is already longer than the limit.
  bool overflow() const;
  void clear();

 private:
  std::size_t mMaxLine;
  std::string mData;
  std::size_t mStart = 0;
};

}  // namespace kqextend
