#include "service/cloud/cloud_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

CloudTrust::CloudTrust(const std::string& caFile) {
  X509_STORE* store = X509_STORE_new();
  BIO* input = BIO_new_file(caFile.c_str(), "r");
  if (store == nullptr || input == nullptr) {
    BIO_free(input);
    X509_STORE_free(store);
    ERR_clear_error();
    return;
  }
  mFileRead = true;
  while (X509* certificate = PEM_read_bio_X509_AUX(input, nullptr, nullptr, nullptr)) {
    // OpenSSL fills a certificate's extension cache at its first check;
    // filling it here, on one thread, leaves the handshakes only reading it.
    X509_check_purpose(certificate, -1, 0);
    if (X509_STORE_add_cert(store, certificate) == 1) ++mCount;
    X509_free(certificate);
  }
  BIO_free(input);
  ERR_clear_error();  // the end of the file reads as an error
  if (mCount == 0) {
    X509_STORE_free(store);
    return;
  }
  mRoots = store;
}

CloudTrust::~CloudTrust() { X509_STORE_free(mRoots); }

// The chain and host name are checked in the handshake itself. A library's
// own later check would load the system roots into the context's store,
// i.e. into our shared store under other threads' feet; OpenSSL's check
// tests the same and stops before anything is sent.
bool CloudTrust::requireServerChecks(SSL_CTX* context, const std::string& host) const {
  if (context == nullptr || mRoots == nullptr) return false;
  SSL_CTX_set1_cert_store(context, mRoots);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* check = SSL_CTX_get0_param(context);
  bool named = X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) == 1;
  if (!named) {
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0) == 1;
  }
  ERR_clear_error();  // a host name that is no IP address leaves an entry
  return named;
}

std::string TlsFailureText(long verifyResult, unsigned long libraryError) {
  if (verifyResult != X509_V_OK) {
    return std::string("TLS certificate verification failed: ") +
           X509_verify_cert_error_string(verifyResult);
  }
  if (libraryError == 0) return {};
  const char* reason = ERR_reason_error_string(libraryError);
  return std::string("TLS handshake failed: ") +
         (reason != nullptr ? reason : "error " + std::to_string(libraryError));
}
