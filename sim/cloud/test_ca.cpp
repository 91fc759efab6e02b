/*
 * Builds a throwaway two-level PKI in memory with OpenSSL and writes it out as three PEM files.
 * WriteTestPki drives it: MakeCa makes a self-signed P-256 CA, MakeServer makes a second key and a
 * certificate signed with the CA's key, and WritePem stores the results. Both makers start from
 * NewCertificate, then set the issuer, add the extensions and sign last, because the signature
 * covers whatever was set before it. The CA's private key is never written, so nothing more can be
 * signed by that CA once the call has returned.
 */
#include "sim/cloud/test_ca.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <system_error>

namespace kqsim {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// 604800 seconds, counted from now; with the start an hour back, the whole span is seven days and
// one hour.
constexpr long kValiditySeconds = 7L * 24 * 3600;

// Returns false so that a caller can report and leave in one statement; a null why drops the
// reason.
bool Fail(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return false;
}

// Relies on OpenSSL's own parser, which gives null for text that is neither an IPv4 nor an IPv6
// address; the parsed bytes are only freed again.
bool IsIpAddress(const std::string& name) {
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> parsed(
      a2i_IPADDRESS(name.c_str()), &ASN1_OCTET_STRING_free);
  return parsed != nullptr;
}

std::string AltNames(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ',';
    list += (IsIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  return list;
}

// The context carries both certificates because some values are computed from them: "hash" from
// the subject's public key, "keyid" from the issuer's key identifier. So the public key must be
// set before this is called.
bool AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not it was added;
  // -1 appends it at the end.
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for key with subject CN=commonName, valid from an hour ago,
// not yet signed; issuer and extensions follow separately.
Certificate NewCertificate(EVP_PKEY* key, const std::string& commonName) {
  Certificate certificate(X509_new(), &X509_free);
  if (!certificate) return certificate;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValiditySeconds);
  X509_set_pubkey(certificate.get(), key);
  // The first -1 lets OpenSSL measure the string; the last two arguments append the entry as a
  // name part of its own.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return certificate;
}

// Writes the certificate when there is one, otherwise the key, so callers pass null for the other.
// The key goes out without a cipher or passphrase.
bool WritePem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
  // OpenSSL takes UTF-8 names on every system.
  BIO* file = BIO_new_file(path.u8string().c_str(), "w");
  if (file == nullptr) return false;
  const bool written = certificate != nullptr
                           ? PEM_write_bio_X509(file, certificate) == 1
                           : PEM_write_bio_PrivateKey(file, key, nullptr, nullptr, 0, nullptr,
                                                      nullptr) == 1;
  // BIO_free stands first so that the file is closed even when writing failed.
  return BIO_free(file) == 1 && written;
}

// Issuer and subject are the same name and the certificate is signed with its own key, which makes
// it a root. The subject key identifier is needed later: the server's "keyid:always" extension is
// taken from it and fails without it.
bool MakeCa(Key& key, Certificate& certificate) {
  key.reset(EVP_EC_gen("P-256"));
  if (!key) return false;
  certificate = NewCertificate(key.get(), "kqchadapter test CA");
  if (!certificate) return false;
  X509* ca = certificate.get();
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  return AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(ca, ca, NID_subject_key_identifier, "hash") &&
         X509_sign(ca, key.get(), EVP_sha256()) > 0;
}

// names must not be empty, which WriteTestPki checks first. The first name also becomes the common
// name, while all of them go into the alternative names. X509_sign returns the signature's size,
// hence the test for more than zero.
bool MakeServer(const std::vector<std::string>& names, EVP_PKEY* caKey, X509* ca, Key& key,
                Certificate& certificate) {
  key.reset(EVP_EC_gen("P-256"));
  if (!key) return false;
  certificate = NewCertificate(key.get(), names.front());
  if (!certificate) return false;
  X509* server = certificate.get();
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  return AddExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(server, ca, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(server, ca, NID_ext_key_usage, "serverAuth") &&
         AddExtension(server, ca, NID_subject_alt_name, AltNames(names)) &&
         AddExtension(server, ca, NID_authority_key_identifier, "keyid:always") &&
         X509_sign(server, caKey, EVP_sha256()) > 0;
}

}  // namespace

// Both certificates are complete before the first file is opened, so a failure in making them
// leaves files already in dir untouched. *pki is set only after all three files are written.
bool WriteTestPki(const std::filesystem::path& dir, const std::vector<std::string>& names,
                  TestPki* pki, std::string* why) {
  if (names.empty()) return Fail(why, "no host name for the server certificate");
  std::error_code error;
  // The error is not looked at here: a directory that could not be made shows up when WritePem
  // cannot open its file.
  std::filesystem::create_directories(dir, error);
  Key caKey(nullptr, &EVP_PKEY_free);
  Certificate ca(nullptr, &X509_free);
  if (!MakeCa(caKey, ca)) return Fail(why, "cannot make the CA certificate");
  Key serverKey(nullptr, &EVP_PKEY_free);
  Certificate server(nullptr, &X509_free);
  if (!MakeServer(names, caKey.get(), ca.get(), serverKey, server)) {
    return Fail(why, "cannot make the server certificate for " + AltNames(names));
  }
  TestPki made{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  if (!WritePem(made.caFile, ca.get(), nullptr) || !WritePem(made.certFile, server.get(), nullptr) ||
      !WritePem(made.keyFile, nullptr, serverKey.get())) {
    return Fail(why, "cannot write the certificates into " + dir.string());
  }
  if (pki) *pki = made;
  return true;
}

}  // namespace kqsim
