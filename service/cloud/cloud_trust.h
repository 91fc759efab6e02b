// The roots a cloud server's certificate must chain to, read once from a
// PEM file and shared by the TLS contexts of all requests, and the checks
// each handshake makes against them: chain and host name, before anything
// is sent.
//
// Threads: construction and destruction on one thread; requireServerChecks
// from any number of threads at once (OpenSSL's store has its own lock and
// reference count, and the certificates are prepared for reading only).
#pragma once

#include <cstddef>
#include <string>

// OpenSSL's own types, declared as OpenSSL does, so that users of this
// header need not include its headers.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

class CloudTrust final {
 public:
  // Reads the certificates of caFile; a file that is missing, unreadable or
  // holds none leaves no roots (count() 0). Logs nothing.
  explicit CloudTrust(const std::string& caFile);
  ~CloudTrust();
  CloudTrust(const CloudTrust&) = delete;
  CloudTrust& operator=(const CloudTrust&) = delete;

  // The root certificates read; 0: every handshake would fail.
  std::size_t count() const { return mCount; }

  // Makes context's handshakes check the server's chain against the roots
  // and its certificate against host (an IP address or a name, no partial
  // wildcards), failing the handshake otherwise. The context's own store is
  // replaced, never filled with the system's roots. False, with context in
  // an unknown state, when there are no roots or host cannot be set.
  bool requireServerChecks(SSL_CTX* context, const std::string& host) const;

  // Whether caFile could be opened at all (count() tells whether it held
  // certificates).
  bool fileRead() const { return mFileRead; }

 private:
  X509_STORE* mRoots = nullptr;
  std::size_t mCount = 0;
  bool mFileRead = false;
};

// Why a TLS handshake failed, for the log: the certificate verification
// result when the chain or the name was refused (verifyResult, an X509_V_
// code; X509_V_OK when none), else the TLS library's first error code
// (0 when none). Empty when there is neither.
std::string TlsFailureText(long verifyResult, unsigned long libraryError);
