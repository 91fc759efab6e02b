/*
 * Turns plain values into the JSON texts that go out over the relay link, and reads the console's
 * on/off list. A payment command passes through three steps: its fields become a payload, the
 * payload is encrypted under a key derived from the prefix and the ordering computer's address,
 * and the Base64 result goes inside a forward message that carries the same address in clear.
 * Nothing is kept between calls.
 */
#include "sim/relay/relay_messages.h"

#include <json/json.h>
#include <openssl/evp.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/codec.h"
#include "base/json.h"

namespace kqsim {
namespace {

// Md5Hex gives an empty text for no input; a sender would hash it all the same.
constexpr char kMd5OfNothing[] = "d41d8cd98f00b204e9800998ecf8427e";

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Returns 32 hex characters, which the caller cuts into 16 for the key and 16 for the IV. An empty
// result would make the second cut throw.
std::string KeyMaterial(const std::string& keyPrefix, const std::string& ip) {
  const std::string input = keyPrefix + ip;
  return input.empty() ? kMd5OfNothing : Md5Hex(input.data(), input.size());
}

// OpenSSL reads 16 bytes from key and 16 from iv without knowing their lengths, so both must hold
// at least that many.
std::vector<std::uint8_t> Aes128Cfb128(const std::string& key, const std::string& iv,
                                       const std::string& plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_128_cfb128(), nullptr, keyBytes, ivBytes) != 1) {
    throw std::runtime_error("AES-128-CFB128 set-up failed");
  }
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  std::vector<std::uint8_t> cipher(plaintext.size() + 16);
  int written = 0;
  int tail = 0;
  if (EVP_EncryptUpdate(context.get(), cipher.data(), &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), cipher.data() + written, &tail) != 1) {
    throw std::runtime_error("AES-128-CFB128 encryption failed");
  }
  // CFB gives as many bytes as it takes, so this removes the slack: 5 bytes in, a buffer of 21,
  // written 5 and tail 0, 5 bytes out.
  cipher.resize(static_cast<std::size_t>(written + tail));
  return cipher;
}

}  // namespace

std::string BuildTokenMessage(const std::string& nid, const std::string& token,
                              bool trailingLineFeed) {
  Json::Value message;
  message["type"] = "token";
  message["data"]["nid"] = nid;
  message["data"]["token"] = token;
  std::string text = WriteJson(message);
  if (trailingLineFeed) text += '\n';
  return text;
}

std::string BuildCommandPayload(const RelayCommand& command) {
  Json::Value payload;
  payload["host"] = command.host;
  // Tests for presence, not value, so a reward of 0 is still written.
  if (command.reward) payload["reward_amount"] = Json::UInt(*command.reward);
  payload["sn"] = command.sn;
  payload["som"] = Json::UInt(command.som);
  return WriteJson(payload);
}

std::string EncryptCommandPayload(const std::string& keyPrefix, const std::string& ip,
                                  const std::string& plaintext) {
  const std::string material = KeyMaterial(keyPrefix, ip);
  return Base64Encode(Aes128Cfb128(material.substr(0, 16), material.substr(16, 16), plaintext));
}

std::string BuildForwardMessage(const std::string& event, const std::string& sn,
                                const std::string& ip, const std::string& protectedPayload) {
  Json::Value message;
  message["type"] = "forward";
  message["event"] = event;
  message["data"]["data"] = protectedPayload;
  message["data"]["ip"] = ip;
  message["data"]["sn"] = sn;
  return WriteJson(message);
}

std::string BuildCommandMessage(const std::string& keyPrefix, const RelayCommand& command) {
  const std::string sealed =
      EncryptCommandPayload(keyPrefix, command.ip, BuildCommandPayload(command));
  return BuildForwardMessage(command.event, command.sn, command.ip, sealed);
}

std::string BuildOnOffMessage(const std::vector<RelayOnOff>& list) {
  // The explicit array type makes an empty list come out as [] and not null.
  Json::Value elements(Json::arrayValue);
  for (const RelayOnOff& entry : list) {
    Json::Value element;
    element["flag"] = entry.flag;
    element["pc_name"] = entry.pcName;
    element["ip"] = entry.ip;
    element["member_code"] = entry.memberCode;
    elements.append(element);
  }
  Json::Value message;
  message["type"] = "tonglian";
  message["event"] = "onoffcomputer";
  message["data"]["list"] = elements;
  return WriteJson(message);
}

std::optional<std::vector<RelayOnOff>> ParseOnOffList(const std::string& text) {
  std::vector<RelayOnOff> list;
  std::istringstream groups(text);
  for (std::string group; std::getline(groups, group, ',');) {
    std::istringstream words(group);
    RelayOnOff entry;
    std::string extra;
    if (!(words >> entry.flag >> entry.pcName >> entry.ip)) return std::nullopt;
    words >> entry.memberCode;
    // A missing member code has already failed the stream, so this read fails too and the entry is
    // accepted; only a fifth word gets through and rejects it.
    if (words >> extra) return std::nullopt;
    list.push_back(std::move(entry));
  }
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace kqsim
