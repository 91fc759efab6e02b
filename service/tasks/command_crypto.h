// The protected payload of a forwarded command: Base64 of AES-128-CFB128
// ciphertext whose key and IV are the two halves of Md5Hex(keyPrefix + ip).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct CommandPayload {
  std::uint32_t som = 0;
  std::uint32_t reward = 0;  // 0 when the payload has no "reward_amount"
  std::string host;
  std::string sn;
};

// The payload of protectedText, sealed for ip under keyPrefix; nothing when
// the text decodes to no bytes, the plaintext is no JSON, or a member has
// the wrong kind or range. Throws std::invalid_argument for the Base64 text
// "==" (Base64Decode's one throwing input), which the intake treats as an
// unreadable message. Logs nothing; the key material never leaves here.
std::optional<CommandPayload> decryptCommand(const std::string& keyPrefix, const std::string& ip,
                                             const std::string& protectedText);
