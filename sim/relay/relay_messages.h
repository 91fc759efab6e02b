// Texts the relay sends, built exactly as the relay and the ordering
// application build them. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kqsim {

// One payment command as the ordering application issues it.
struct RelayCommand {
  std::string event;  // "cspkk", "cwfzc" or "cwfpj"
  std::string sn;
  std::string ip;  // the ordering computer; also the input of the key
  std::string host;
  std::uint32_t som = 0;
  std::optional<std::uint32_t> reward;  // "reward_amount"; left out when empty
};

// JSON the way the relay writes it: compact, raw UTF-8, members in ascending
// name order. No line feed at the end.
std::string BuildTokenMessage(const std::string& nid, const std::string& token,
                              bool trailingLineFeed);

// The protected payload before encryption:
// {"host":..,"reward_amount":..,"sn":..,"som":..}.
std::string BuildCommandPayload(const RelayCommand& command);

// Base64 of plaintext under AES-128-CFB128 (no padding) with
// key = characters 1-16 and IV = characters 17-32 of MD5hex(keyPrefix + ip).
// Throws std::runtime_error when OpenSSL fails.
std::string EncryptCommandPayload(const std::string& keyPrefix, const std::string& ip,
                                  const std::string& plaintext);

// {"data":{"data":protectedPayload,"ip":..,"sn":..},"event":..,"type":"forward"};
// protectedPayload is sent as given, so tests can pass broken ones.
std::string BuildForwardMessage(const std::string& event, const std::string& sn,
                                const std::string& ip, const std::string& protectedPayload);

// A whole command: payload built, encrypted for command.ip and wrapped.
std::string BuildCommandMessage(const std::string& keyPrefix, const RelayCommand& command);

// One element of an "onoffcomputer" list (TongLian computers going on and
// off line).
struct RelayOnOff {
  int flag = 0;  // 0: on line, 1: off line; other values are sent as they are
  std::string pcName;
  std::string ip;
  std::string memberCode;
};

// {"data":{"list":[{"flag":..,"ip":..,"member_code":..,"pc_name":..},..]},
//  "event":"onoffcomputer","type":"tonglian"}
std::string BuildOnOffMessage(const std::vector<RelayOnOff>& list);

// The console's spelling of a list: elements separated by ",", each
// "FLAG PC_NAME IP [MEMBER_CODE]". Nothing when it does not read so.
std::optional<std::vector<RelayOnOff>> ParseOnOffList(const std::string& text);

}  // namespace kqsim
