// JSON reading and writing: the one place that sets up jsoncpp's readers
// and writers. Every function may be called from any thread; none throws
// but JsonText, as it says.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>

// Parses with the reader's defaults: comments allowed, text after the root
// value ignored. False when the text is not JSON or nests deeper than the
// reader allows (1000 levels); why, when given, then gets the reader's
// account on one line, which quotes no piece of the text.
bool ParseJson(std::string_view text, Json::Value* root, std::string* why = nullptr);

// How a writer spells characters beyond ASCII.
enum class JsonNonAscii {
  Utf8,     // as they are: the link's messages, the journal, the simulators
  Escaped,  // as \u escapes, surrogate pairs above U+FFFF: the billing SDK's requests
};

// Compact text: no blanks or line breaks, members in ascending name order,
// no final line feed. Quote, backslash and control characters are escaped
// in either spelling.
std::string WriteJson(const Json::Value& value, JsonNonAscii nonAscii = JsonNonAscii::Utf8);

// What WriteJson puts between the quotes of a string holding text, for
// bodies written by hand.
std::string JsonStringContent(std::string_view text);

// A member read as text: strings as they are, numbers and booleans in their
// JSON text, null or absent as empty; throws Json::LogicError for arrays and
// objects.
std::string JsonText(const Json::Value& value);
