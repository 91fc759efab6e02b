/*
 * Turns a protected text into a checked CommandPayload in one chain: Base64 to bytes, decryption,
 * JSON parsing, then a check of each member used. A step that fails ends the chain with an empty
 * optional, so the caller never sees a half-filled payload. CFB reports no error for a wrong key;
 * a wrong prefix or address shows only when the resulting bytes fail the later checks.
 */
#include "service/tasks/command_crypto.h"

#include <json/json.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/codec.h"
#include "base/json.h"

namespace {

// Md5Hex answers an empty range with an empty text; the sender hashes it all the same.
constexpr char kMd5OfNothing[] = "d41d8cd98f00b204e9800998ecf8427e";

// Lets the unique_ptr in Decrypt free the context on its early returns too.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::string KeyMaterial(const std::string& keyPrefix, const std::string& ip) {
  const std::string input = keyPrefix + ip;
  return input.empty() ? kMd5OfNothing : Md5Hex(input.data(), input.size());
}

// AES-128-CFB128 without padding: the plaintext is as long as the cipher.
std::optional<std::string> Decrypt(const std::vector<std::uint8_t>& cipher,
                                   const std::string& material) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  const auto* key = reinterpret_cast<const unsigned char*>(material.data());
  // The hex digits are used as text bytes, not decoded: characters 0 to 15 are the key, 16 to 31
  // the IV. The material must therefore hold at least 32 characters.
  const auto* iv = key + 16;
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cfb128(), nullptr, key, iv) != 1) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  // One spare block of room for OpenSSL, cut off again below: 20 cipher bytes get a buffer of 36,
  // and the text ends up 20 long.
  std::string plain(cipher.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(context.get(), out, &written, cipher.data(),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out + written, &tail) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(written + tail));
  return plain;
}

// Null and absent read as 0; negative, too large, texts, arrays and objects fail.
bool ReadAmount(const Json::Value& value, std::uint32_t* amount) {
  // Fractions in range pass and are cut, 12.7 to 12, and true reads as 1.
  if (!value.isConvertibleTo(Json::uintValue)) return false;
  *amount = value.asUInt();
  return true;
}

bool ReadPayload(const Json::Value& root, CommandPayload* payload) {
  // Looking up a member by name in an array, number or text makes jsoncpp throw, so such roots end
  // here. A null root passes and reads as an object without members.
  if (!root.isObject() && !root.isNull()) return false;
  const Json::Value& host = root["host"];
  const Json::Value& sn = root["sn"];
  if (host.isArray() || host.isObject() || sn.isArray() || sn.isObject()) return false;
  payload->host = JsonText(host);
  payload->sn = JsonText(sn);
  if (!ReadAmount(root["som"], &payload->som)) return false;
  payload->reward = 0;
  // An absent reward keeps the 0 set above, but a present one that is unfit, such as -1, fails the
  // whole payload.
  return !root.isMember("reward_amount") || ReadAmount(root["reward_amount"], &payload->reward);
}

}  // namespace

std::optional<CommandPayload> decryptCommand(const std::string& keyPrefix, const std::string& ip,
                                             const std::string& protectedText) {
  const std::vector<std::uint8_t> cipher = Base64Decode(protectedText);
  if (cipher.empty()) return std::nullopt;
  const std::optional<std::string> plain = Decrypt(cipher, KeyMaterial(keyPrefix, ip));
  Json::Value root;
  if (!plain || !ParseJson(*plain, &root)) return std::nullopt;
  CommandPayload payload;
  if (!ReadPayload(root, &payload)) return std::nullopt;
  return payload;
}
