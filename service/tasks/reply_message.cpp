/*
 * Builds the reply as a JSON tree, the command's result nested as data inside the addressed
 * envelope, and writes it out as one text.
 */
#include "service/tasks/reply_message.h"

#include <json/json.h>

#include "base/json.h"
#include "service/link/envelope.h"

std::string BuildReplyMessage(const ReplyFields& reply) {
  Json::Value data(Json::objectValue);
  data["cmd"] = reply.command + "_res";
  data["sn"] = reply.sn;
  data["som"] = Json::UInt(reply.som);
  // Without a reward the member is left out altogether; a reward of 0 is still written.
  if (reply.reward) data["reward"] = Json::UInt(*reply.reward);
  data["code"] = Json::UInt(reply.code);
  data["msg"] = reply.msg;

  Json::Value message(Json::objectValue);
  message["type"] = "forward";
  message["sender"]["id"] = kApplicationId;
  message["sender"]["ip"] = reply.localIp;
  message["receiver"]["id"] = kReplyApplicationId;
  message["receiver"]["ips"].append(reply.ip);
  message["data"] = std::move(data);
  return WriteJson(message);
}
