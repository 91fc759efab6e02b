// Reading of incoming link messages, without any I/O: parse, log the
// received line (with the token emptied), check "data" and pick the handler.
#pragma once

#include <string>

enum class LinkRoute { None, Command, Token, OnOffComputers };

// Returns None, after logging why, for a message that is dropped; one that
// does not parse is logged by its length and the reader's reason, never its
// text. Throws
// Json::LogicError when "type" or "event" holds an array or an object, or
// the root is not an object; the caller logs and drops the message then.
LinkRoute ClassifyLinkMessage(const std::string& text);

// The cafe identity of a "token" message; false when the text is not JSON.
// Throws Json::LogicError when the root or "data" is not an object, or nid
// or token is an array or an object; the routing logs and drops it then.
struct CafeIdentityValues {
  std::string nid;
  std::string token;
};
bool ReadCafeIdentity(const std::string& text, CafeIdentityValues* identity);
