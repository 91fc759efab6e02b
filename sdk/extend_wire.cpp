/*
 * Turns protocol messages into single JSON lines and back, and cuts a received byte stream into
 * such lines. Both directions share one name table, so an op is written and recognised by the same
 * spelling. Encoding writes just the members its op uses and checks nothing, while decoding checks
 * each member it needs and gives nullopt on the first that is absent or of the wrong type. A
 * reader appends bytes to the buffer and draws lines until none is left.
 */
#include "sdk/extend_wire.h"

#include <json/json.h>


#include "base/json.h"

namespace kqextend {

namespace {

struct OpName {
  WireOp op;
  const char* name;
};

// A new op needs a row here besides its case in both switches; without one it would go out with an
// empty name, which DecodeWire rejects.
constexpr OpName kOpNames[] = {
    {WireOp::Hello, "hello"},     {WireOp::Welcome, "welcome"}, {WireOp::Refused, "refused"},
    {WireOp::Request, "request"}, {WireOp::Answer, "answer"},
};

const char* NameOf(WireOp op) {
  for (const OpName& entry : kOpNames) {
    if (entry.op == op) return entry.name;
  }
  return "";
}

std::optional<WireOp> OpNamed(const std::string& name) {
  for (const OpName& entry : kOpNames) {
    if (name == entry.name) return entry.op;
  }
  return std::nullopt;
}

bool ReadId(const Json::Value& root, WireMessage& message) {
  const Json::Value& id = root["id"];
  // An absent id reads as null, which fails this test just as a negative number or a string does.
  if (!id.isUInt64()) return false;
  message.id = id.asUInt64();
  return true;
}

bool ReadText(const Json::Value& root, const char* name, std::string& out) {
  const Json::Value& text = root[name];
  if (!text.isString()) return false;
  out = text.asString();
  return true;
}

bool ReadCode(const Json::Value& root, WireMessage& message) {
  const Json::Value& code = root["code"];
  if (!code.isUInt()) return false;
  message.code = code.asUInt();
  return true;
}

// An answer carries either a text or a non-zero code.
bool ReadAnswer(const Json::Value& root, WireMessage& message) {
  if (!ReadId(root, message)) return false;
  // The presence of "code" decides, not its value: code 0 is rejected even beside a text, and code
  // 5 beside a text leaves message.text empty.
  if (root.isMember("code")) return ReadCode(root, message) && message.code != 0;
  return ReadText(root, "text", message.text);
}

}  // namespace

std::string EncodeWire(const WireMessage& message) {
  Json::Value root(Json::objectValue);
  root["op"] = NameOf(message.op);
  switch (message.op) {
    case WireOp::Hello:
      root["key"] = message.key;
      break;
    case WireOp::Welcome:
      break;
    case WireOp::Refused:
      root["code"] = Json::UInt(message.code);
      break;
    case WireOp::Request:
      root["id"] = Json::UInt64(message.id);
      root["text"] = message.text;
      break;
    case WireOp::Answer:
      root["id"] = Json::UInt64(message.id);
      if (message.code != 0) {
        root["code"] = Json::UInt(message.code);
      } else {
        root["text"] = message.text;
      }
      break;
  }
  return WriteJson(root) + "\n";
}

std::optional<WireMessage> DecodeWire(const std::string& line) {
  Json::Value root;
  // The object test must come before the lookup, because jsoncpp does not allow a lookup by name
  // in an array or a number.
  if (!ParseJson(line, &root) || !root.isObject() || !root["op"].isString()) return std::nullopt;
  const std::optional<WireOp> op = OpNamed(root["op"].asString());
  if (!op) return std::nullopt;
  WireMessage message;
  message.op = *op;
  bool ok = true;
  switch (message.op) {
    case WireOp::Hello:
      ok = ReadText(root, "key", message.key);
      break;
    case WireOp::Welcome:
      break;
    case WireOp::Refused:
      ok = ReadCode(root, message);
      break;
    case WireOp::Request:
      ok = ReadId(root, message) && ReadText(root, "text", message.text);
      break;
    case WireOp::Answer:
      ok = ReadAnswer(root, message);
      break;
  }
  if (!ok) return std::nullopt;
  return message;
}

std::optional<std::string> LineBuffer::nextLine() {
  // mStart counts the bytes already handed out. With "ab\ncd" the first call returns "ab" and sets
  // it to 3; the second finds no '\n', erases those 3 bytes and leaves "cd" to be continued.
  const std::size_t end = mData.find('\n', mStart);
  if (end == std::string::npos) {
    // Drop consumed bytes only when no complete line is left, so that a
    // burst of lines is not copied once per line.
    mData.erase(0, mStart);
    mStart = 0;
    return std::nullopt;
  }
  std::string line = mData.substr(mStart, end - mStart);
  mStart = end + 1;
  return line;
}

// Looks at the unfinished tail alone, so it is false while a complete line still waits, whatever
// that line's length.
bool LineBuffer::overflow() const {
  return mData.find('\n', mStart) == std::string::npos && mData.size() - mStart > mMaxLine;
}

void LineBuffer::clear() {
  mData.clear();
  mStart = 0;
}

}  // namespace kqextend
