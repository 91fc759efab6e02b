// The framing of the Pubwin billing server's TCP protocol, without any I/O:
// the one request the service sends, the 20-byte little-endian header in
// front of every frame, and the answer body turned into host records.
// Plain functions and a small reader object; safe from any thread as long
// as one reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/adapters/host_record.h"

inline constexpr std::size_t kPubwinHeaderSize = 20;
inline constexpr std::uint32_t kPubwinMagic = 0xAB65AB65;
// Answers announcing this many body bytes or more are refused unread.
inline constexpr std::uint64_t kPubwinBodyLimit = 0x400000;

struct PubwinHeader {
  std::uint32_t magic = 0;
  std::uint64_t length = 0;  // body bytes that follow
  std::uint32_t command = 0;
  std::uint32_t flags = 0;
};

// The 78 bytes of the request for the logged-on computers, always the same.
const std::string& PubwinRequest();

// The header at the front of exactly kPubwinHeaderSize bytes.
PubwinHeader DecodePubwinHeader(const char* bytes);
// Right magic and a body length below the limit.
bool PubwinHeaderAcceptable(const PubwinHeader& header);

// Cuts one answer out of a byte stream: first the header, then exactly the
// body length it announces. It never takes a byte beyond the frame, so the
// caller reads at most wanted() bytes at a time.
class PubwinAnswerReader final {
 public:
  enum class State { Header, Body, Done, BadHeader };

  State state() const { return mState; }
  // Bytes the current part still needs; 0 once Done or BadHeader.
  std::size_t wanted() const;
  // Bytes of the current part (header or body) received so far.
  std::size_t partReceived() const;
  // Takes at most wanted() of the size bytes; returns how many it took.
  std::size_t feed(const char* data, std::size_t size);
  // Valid once the header is complete.
  const PubwinHeader& header() const { return mHeader; }
  // The body, once Done.
  std::string takeBody() { return std::move(mBody); }

 private:
  void headerComplete();

  State mState = State::Header;
  std::string mHeaderBytes;
  PubwinHeader mHeader;
  std::string mBody;
};

// An answer body read into host records: body[i].computer_name, .ip and
// .card_id as texts, keeping only elements with a card and an address.
struct PubwinHosts {
  enum class Status { Ok, NotJson, WrongType };
  Status status = Status::Ok;
  std::vector<HostRecord> records;
  std::string error;  // WrongType: what the JSON reader objected to
};
PubwinHosts ParsePubwinHosts(const std::string& body);
