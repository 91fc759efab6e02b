// The reply to a forwarded command, shared by the intake's refusals and the
// tasks' results: a "forward" message from application "2009" at the local
// address to application "2001" at the ordering computer. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct ReplyFields {
  std::string localIp;  // "sender"."ip"
  std::string ip;       // the only entry of "receiver"."ips"
  std::string command;  // "cmd" is command + "_res"
  std::string sn;
  std::uint32_t som = 0;
  std::optional<std::uint32_t> reward;  // absent in refusals
  std::uint32_t code = 0;
  std::string msg;
};

// Compact JSON, members in ascending name order, non-ASCII as raw UTF-8.
std::string BuildReplyMessage(const ReplyFields& reply);
