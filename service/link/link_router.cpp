#include "service/link/link_router.h"

#include "base/json.h"
#include "common/logger.h"
#include "service/link/commands.h"

namespace {

// The received text as it may be logged: a token message is written again
// with its token emptied, so the secret never reaches the log.
std::string LoggableText(const std::string& text, Json::Value root) {
  if (!root.isObject() || root["type"] != "token") return text;
  Json::Value& data = root["data"];
  if (data.isObject() && data.isMember("token")) data["token"] = "";
  return WriteJson(root);
}

}  // namespace

LinkRoute ClassifyLinkMessage(const std::string& text) {
  Json::Value root;
  std::string why;
  if (!ParseJson(text, &root, &why)) {
    // Never the text itself: it may hold the token in a form no mask knows.
    if (!why.empty() && why.back() == '.') why.pop_back();
    LogMessage(Error, "parse kqtransform message failed:{} bytes, {}.", text.size(), why);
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
