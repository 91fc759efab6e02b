/*
 * Builds the fixed request, cuts an answer out of the bytes fed to it and turns the answer's JSON
 * into host records. PubwinAnswerReader moves from Header to Body to Done, or to BadHeader when
 * the decoded header is refused; it does not leave those last two. The caller alternates wanted()
 * and feed(), takes the body once Done and passes it to ParsePubwinHosts.
 */
#include "service/adapters/pubwin_frame.h"

#include <algorithm>
#include <exception>

#include "base/json.h"

namespace {

// The request as the platform documents it: header, then a compact body.
constexpr char kRequestHeaderHex[] = "65ab65ab3a000000000000000870000002000000";
// 58 bytes long, which the request header announces as 3a in its length field; a change of this
// text needs the matching change there.
constexpr char kRequestBody[] = R"({"console_id":"1","handle":"0","msg_id":"0","operator":""})";

// Takes only 0-9 and lower-case a-f; anything else gives a meaningless value.
int HexDigit(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  return digit - 'a' + 10;
}

std::string BuildRequest() {
  std::string request;
  // Steps two digits at a time, so the text must hold an even number of them or the loop would
  // pass its end. "3a" becomes 3 * 16 + 10 = 58.
  for (const char* pair = kRequestHeaderHex; pair[0] != '\0'; pair += 2) {
    request += static_cast<char>(HexDigit(pair[0]) * 16 + HexDigit(pair[1]));
  }
  return request + kRequestBody;
}

std::uint64_t LittleEndian(const char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i > 0; --i) {
    // Starts at the last byte, the most significant one: 65 ab 65 ab gives 0xAB65AB65. Without the
    // unsigned cast a byte such as ab could be negative and set all higher bits. A count above 8
    // would lose bytes.
    value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  }
  return value;
}

HostRecord ReadHost(const Json::Value& element) {
  HostRecord record;
  record.host = JsonText(element["computer_name"]);
  record.ip = JsonText(element["ip"]);
  record.card = JsonText(element["card_id"]);
  return record;
}

// Throws Json::LogicError for members of the wrong type.
std::vector<HostRecord> ReadHosts(const Json::Value& root) {
  // A missing body reads as null with size 0 and gives an empty list, not an error.
  const Json::Value& body = root["body"];
  if (!body.isNull() && !body.isArray()) throw Json::LogicError("body is not an array");
  std::vector<HostRecord> records;
  for (Json::ArrayIndex i = 0; i < body.size(); ++i) {
    HostRecord record = ReadHost(body[i]);
    if (!record.card.empty() && !record.ip.empty()) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

const std::string& PubwinRequest() {
  // Built on the first call; C++ makes that initialisation thread-safe, and the reference stays
  // valid afterwards.
  static const std::string request = BuildRequest();
  return request;
}

PubwinHeader DecodePubwinHeader(const char* bytes) {
  PubwinHeader header;
  header.magic = static_cast<std::uint32_t>(LittleEndian(bytes, 4));
  header.length = LittleEndian(bytes + 4, 8);
  header.command = static_cast<std::uint32_t>(LittleEndian(bytes + 12, 4));
  header.flags = static_cast<std::uint32_t>(LittleEndian(bytes + 16, 4));
  return header;
}

bool PubwinHeaderAcceptable(const PubwinHeader& header) {
  // The limit also bounds the memory reserved for the body and keeps the casts to size_t exact:
  // 0x3FFFFF passes, 0x400000 does not.
  return header.magic == kPubwinMagic && header.length < kPubwinBodyLimit;
}

std::size_t PubwinAnswerReader::wanted() const {
  switch (mState) {
    case State::Header: return kPubwinHeaderSize - mHeaderBytes.size();
    case State::Body: return static_cast<std::size_t>(mHeader.length) - mBody.size();
    default: return 0;
  }
}

std::size_t PubwinAnswerReader::partReceived() const {
  return mState == State::Header ? mHeaderBytes.size() : mBody.size();
}

std::size_t PubwinAnswerReader::feed(const char* data, std::size_t size) {
  // One call serves one part only: 30 bytes fed to a new reader take 20, and the caller has to
  // feed the other 10 again. The cap also keeps the subtractions in wanted() from going below 0.
  const std::size_t taken = std::min(size, wanted());
  if (mState == State::Header) {
    mHeaderBytes.append(data, taken);
    if (mHeaderBytes.size() == kPubwinHeaderSize) headerComplete();
  } else if (mState == State::Body) {
    mBody.append(data, taken);
    if (mBody.size() == mHeader.length) mState = State::Done;
  }
  return taken;
}

void PubwinAnswerReader::headerComplete() {
  mHeader = DecodePubwinHeader(mHeaderBytes.data());
  if (!PubwinHeaderAcceptable(mHeader)) {
    mState = State::BadHeader;
    return;
  }
  mBody.reserve(static_cast<std::size_t>(mHeader.length));
  // An empty body skips State::Body, where wanted() would be 0 and a read loop would ask for
  // nothing.
  mState = mHeader.length == 0 ? State::Done : State::Body;
}

PubwinHosts ParsePubwinHosts(const std::string& body) {
  PubwinHosts hosts;
  Json::Value root;
  if (!ParseJson(body, &root)) {
    hosts.status = PubwinHosts::Status::NotJson;
    return hosts;
  }
  try {
    // Assigned only when all elements were read, so WrongType leaves records empty even if earlier
    // elements were good.
    hosts.records = ReadHosts(root);
  } catch (const std::exception& error) {
    hosts.status = PubwinHosts::Status::WrongType;
    hosts.error = error.what();
  }
  return hosts;
}
