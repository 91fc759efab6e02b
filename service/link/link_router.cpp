#include "service/link/link_router.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "common/logger.h"
#include "service/link/commands.h"

namespace {

constexpr std::string_view kTokenKey = "\"token\"";
constexpr char kMask[] = "***";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// One past the closing quote of the string opening at text[at]; npos when
// the text ends first.
std::size_t StringEnd(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// One past the bracket closing the object or array opening at text[at],
// strings skipped whole; the text's end when it ends first.
std::size_t BracketEnd(std::string_view text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = StringEnd(text, i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return text.size();
}

// Where a bare value (number, word, garbage) ends.
std::size_t BareEnd(std::string_view text, std::size_t at) {
  while (at < text.size() && !IsBlank(text[at]) && text[at] != ',' && text[at] != '}' &&
         text[at] != ']') {
    ++at;
  }
  return at;
}

// The received text as it may be logged: a token message is written again
// with its token emptied, so the secret never reaches the log.
std::string LoggableText(const std::string& text, Json::Value root) {
  if (!root.isObject() || root["type"] != "token") return text;
  Json::Value& data = root["data"];
  if (data.isObject() && data.isMember("token")) data["token"] = "";
  return WriteJson(root);
}

// The part of the value starting at text[at] that is masked: a string's
// characters within its quotes (to the text's end when it is not closed),
// or the whole of any other value. Empty when there is nothing to hide.
std::pair<std::size_t, std::size_t> SecretOf(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {at, at};
  if (text[at] == '"') {
    const std::size_t end = StringEnd(text, at);
    return {at + 1, end == std::string_view::npos ? text.size() : end - 1};
  }
  if (text[at] == '{' || text[at] == '[') return {at, BracketEnd(text, at)};
  return {at, BareEnd(text, at)};
}

}  // namespace

std::string MaskTokenValues(const std::string& input) {
  const std::string_view text(input);
  // Every occurrence counts, also one inside a value already masked, so that
  // no arrangement of quotes can hide a token behind another.
  std::vector<std::pair<std::size_t, std::size_t>> secrets;
  for (std::size_t key = text.find(kTokenKey); key != std::string_view::npos;
       key = text.find(kTokenKey, key + 1)) {
    const std::size_t colon = SkipBlanks(text, key + kTokenKey.size());
    if (colon >= text.size() || text[colon] != ':') continue;  // "token" as a value
    const auto secret = SecretOf(text, SkipBlanks(text, colon + 1));
    if (secret.first == secret.second) continue;
    if (!secrets.empty() && secret.first <= secrets.back().second) {
      secrets.back().second = std::max(secrets.back().second, secret.second);
    } else {
      secrets.push_back(secret);
    }
  }
  std::string masked;
  std::size_t copied = 0;
  for (const auto& [begin, end] : secrets) {
    masked.append(text.substr(copied, begin - copied));
    masked.append(kMask);
    copied = end;
  }
  masked.append(text.substr(copied));
  return masked;
}

LinkRoute ClassifyLinkMessage(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, &root)) {
    LogMessage(Error, "parse kqtransform message failed:{}.", MaskTokenValues(text));
    return LinkRoute::None;
  }
  LogMessage(Info, "recv kqtranform message:{}.", LoggableText(text, root));
  if (root["data"].isNull()) {
    LogMessage(Error, "empty kqtranform message data.");
    return LinkRoute::None;
  }
  const std::string type = JsonText(root.get("type", Json::Value()));
  const std::string event = JsonText(root.get("event", Json::Value()));
  if (type == "forward" || IsAcceptedCommand(event)) return LinkRoute::Command;
  if (type == "token") return LinkRoute::Token;
  if (event == "onoffcomputer") return LinkRoute::OnOffComputers;
  LogMessage(Error, "unknown kqtransform message type:{}.", type);
  return LinkRoute::None;
}

bool ReadCafeIdentity(const std::string& text, CafeIdentityValues* identity) {
  Json::Value root;
  if (!ParseJson(text, &root)) return false;
  const Json::Value& data = root["data"];
  identity->nid = JsonText(data.get("nid", Json::Value()));
  identity->token = JsonText(data.get("token", Json::Value()));
  return true;
}
