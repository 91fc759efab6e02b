/*
 * Base64 and MD5 are computed by OpenSSL, while hex digits and text splitting are done by hand.
 * One digest function hashes a memory range in a single call, the other feeds a file through a
 * context chunk by chunk, and both end in HexOf. The OpenSSL objects that outlive a single call
 * are held by unique_ptr with the deleters below, so early returns and exceptions release them.
 */
#include "base/codec.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

std::string HexOf(const unsigned char* digest, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};

}  // namespace

std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return {};
  // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL, hence the
  // extra 1. Four bytes need 4 * 2 + 1 = 9; the resize to the returned 8 drops the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                               static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::vector<std::uint8_t> Base64Decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n < 2) return {};
  long padding = 0;
  if (text[n - 1] == '=') {
    padding = text[n - 2] == '=' ? 2 : 1;
  } else if (text[n - 2] == '=') {
    padding = 1;
  }
  // "TWE=" has n = 4 and one padding character: 12 / 4 - 1 = 2 bytes.
  const long length = static_cast<long>(3 * n / 4) - padding;
  if (length < 0) throw std::invalid_argument("base64 text holds only padding");
  if (length == 0) return {};

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), 0);
  std::unique_ptr<BIO, BioFree> chain(BIO_new(BIO_f_base64()));
  BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(n));
  if (!chain || source == nullptr) {
    // The source is not linked to the chain yet, so the chain's deleter would not reach it.
    BIO_free(source);
    throw std::bad_alloc();
  }
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  // From here the chain owns the source, and BIO_free_all releases both.
  BIO_push(chain.get(), source);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    int got = BIO_read(chain.get(), bytes.data() + filled, static_cast<int>(bytes.size() - filled));
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::string Md5Hex(const void* data, std::size_t length) {
  if (data == nullptr || length == 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1) return {};
  return HexOf(digest, size);
}

std::string FileMd5Hex(const std::filesystem::path& path) {
  // The stream takes the path in the system's own form (UTF-16 on Windows).
  std::ifstream file(path, std::ios::binary);
  DigestContext context(EVP_MD_CTX_new());
  if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return {};
  std::vector<char> chunk(65536);
  // The last read usually fails for want of a full chunk but still delivers bytes, so gcount
  // decides: 70000 bytes are hashed as 65536 and then 4464. An empty file skips the loop and gives
  // the digest of no data, not an empty string.
  while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0) {
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(file.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return {};
  return HexOf(digest, size);
}

std::vector<std::string> SplitString(std::string_view text, char delimiter) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(delimiter, pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) parts.emplace_back(text.substr(pos, end - pos));
    // Steps over the delimiter; after the last run pos is size + 1, which ends the loop. "a,,b"
    // gives "a" and "b".
    pos = end + 1;
  }
  return parts;
}
