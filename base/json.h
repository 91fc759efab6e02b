// JSON reading and writing as the link and the cloud expect it.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>

// Parses with the reader's defaults: comments allowed, text after the root
// value ignored. False when the text is not JSON.
bool ParseJson(std::string_view text, Json::Value* root);

// Compact text: no blanks or line breaks, members in ascending name order,
// non-ASCII as raw UTF-8, no final line feed.
std::string WriteJson(const Json::Value& value);

// A member read as text: strings as they are, numbers and booleans in their
// JSON text, null or absent as empty; throws Json::LogicError for arrays and
// objects.
std::string JsonText(const Json::Value& value);
