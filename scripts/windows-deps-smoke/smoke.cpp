// Proves that the Windows builds of OpenSSL, SQLite and jsoncpp link
// statically and work: prints the OpenSSL version, a SHA-256, a value read back
// from an in-memory SQLite database and a field of a parsed JSON text; then
// the header-only libraries (headers.cpp).
// Exits 0 when every check passes, 1 with a message on the first failure.
#include "headers.h"

#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  return 1;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

bool CheckTls() {
  // A client context needs libssl's method tables and libcrypto's RNG.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  return ctx != nullptr;
}

std::string SqliteRoundTrip() {
  sqlite3* raw = nullptr;
  if (sqlite3_open(":memory:", &raw) != SQLITE_OK) return "";
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  const char* setup = "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('stored');";
  if (sqlite3_exec(db.get(), setup, nullptr, nullptr, nullptr) != SQLITE_OK) return "";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT v FROM t", -1, &stmt, nullptr) != SQLITE_OK) return "";
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, &sqlite3_finalize);
  if (sqlite3_step(stmt) != SQLITE_ROW) return "";
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
}

std::string JsonField() {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::istringstream in(R"({"name": "smoke", "list": [1, 2, 3]})");
  if (!Json::parseFromStream(builder, in, &root, &errors)) return "";
  if (root["list"].size() != 3) return "";
  return root["name"].asString();
}

}  // namespace

int main() {
  std::printf("openssl: %s\n", OpenSSL_version(OPENSSL_VERSION));
  const std::string sha = Sha256Hex("abc");
  std::printf("sha256(abc): %s\n", sha.c_str());
  if (sha != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
    return Fail("sha-256 of abc");
  if (!CheckTls()) return Fail("TLS client context");
  std::printf("sqlite: %s\n", sqlite3_libversion());
  const std::string stored = SqliteRoundTrip();
  std::printf("sqlite read back: %s\n", stored.c_str());
  if (stored != "stored") return Fail("sqlite in-memory round trip");
  const std::string name = JsonField();
  std::printf("json name: %s\n", name.c_str());
  if (name != "smoke") return Fail("json parse");
  const std::string headers = HeaderOnlyReport();
  std::printf("header-only: %s\n", headers.c_str());
  if (headers.empty()) return Fail("header-only libraries");
  std::printf("all checks passed\n");
  return 0;
}
