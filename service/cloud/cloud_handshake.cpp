#include "service/cloud/cloud_handshake.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/socket.h"
#include "service/cloud/cloud_trust.h"

namespace {

// Keeps the first verification failure in the context's app data: the
// library reports a refused chain only as a failed connection.
int NoteVerification(int preverified, X509_STORE_CTX* store) {
  if (preverified == 0) {
    SSL* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* noted = static_cast<long*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (noted != nullptr && *noted == X509_V_OK) *noted = X509_STORE_CTX_get_error(store);
  }
  return preverified;
}

}  // namespace

std::string CloudHandshakeFault(const std::string& host, int port, const CloudTrust& trust,
                                std::chrono::milliseconds limit) {
  const platform::BrokenPipeGuard pipeGuard;
  httplib::SSLClient client(host, port);
  // The library's own check would load the system roots (cloud_trust.h).
  client.enable_server_certificate_verification(false);
  if (!trust.requireServerChecks(client.ssl_context(), host)) {
    return "no root certificate to check the server against";
  }
  long verify = X509_V_OK;
  SSL_CTX_set_app_data(client.ssl_context(), &verify);
  SSL_CTX_set_verify(client.ssl_context(), SSL_VERIFY_PEER, NoteVerification);
  client.set_keep_alive(false);
  client.set_follow_location(false);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit);
  client.set_connection_timeout(micros);
  client.set_read_timeout(micros / 2);
  client.set_write_timeout(micros / 2);
  const httplib::Result result = client.Get("/");
  ERR_clear_error();
  // Any answer at all came through a checked handshake.
  if (result) return "";
  if (verify != X509_V_OK) {
    return std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
  }
  switch (result.error()) {
    case httplib::Error::Connection: return "no connection";
    case httplib::Error::SSLConnection: return "TLS handshake failed";
    case httplib::Error::Read: return "connection closed in the handshake";
    default: return httplib::to_string(result.error());
  }
}
