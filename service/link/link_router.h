// Reading of incoming link messages, without any I/O: parse, log the
// received line (with the token masked), check "data" and pick the handler.
#pragma once

#include <string>

enum class LinkRoute { None, Command, Token, OnOffComputers };

// The text with the value of every "token" member replaced by ***, for
// logging a message that did not parse (and so cannot be written again
// without it). A string or bracket cut off by the end of the text is masked
// to the end. Pure; any thread.
std::string MaskTokenValues(const std::string& text);

// Returns None, after logging why, for a message that is dropped. Throws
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
