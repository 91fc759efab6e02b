#include "service/cloud/cloud_client.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

#include "common/logger.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "service/cloud/cloud_trust.h"
#include "service/cloud/request_watch.h"

namespace {

CloudAnswer Cancelled() {
  CloudAnswer answer;
  answer.cancelled = true;
  return answer;
}

// A refused redirect's origin is logged, cut to this length.
constexpr std::size_t kLoggedOriginLimit = 200;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A line break in a field would end it and start another one of the
// sender's choosing.
bool SafeHeaders(const CloudHeaders& headers) {
  for (const auto& [name, value] : headers) {
    for (const std::string* text : {&name, &value}) {
      if (text->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
    }
  }
  return true;
}

// Observes the seconds of its life, from the request's start to its return.
class RequestTimer final {
 public:
  explicit RequestTimer(const Metrics::Histogram& duration)
      : mDuration(duration), mBegin(std::chrono::steady_clock::now()) {}
  ~RequestTimer() {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - mBegin;
    mDuration.observe(took.count());
  }
  RequestTimer(const RequestTimer&) = delete;
  RequestTimer& operator=(const RequestTimer&) = delete;

 private:
  const Metrics::Histogram& mDuration;
  const std::chrono::steady_clock::time_point mBegin;
};

// What one hop's TLS callbacks reach: the context's app data.
struct HopNotes {
  RequestWatch::Flight* flight = nullptr;
  long verifyResult = X509_V_OK;  // the first refusal of the chain or name
};

HopNotes* NotesOf(const SSL* ssl) {
  return static_cast<HopNotes*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// The TLS library's report on a handshake, whose start follows the connect.
void OnHandshake(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  NotesOf(ssl)->flight->startExchange();
}

// Keeps OpenSSL's verdict on each certificate and notes the first refusal,
// which the failed request's log line names.
int OnVerify(int ok, X509_STORE_CTX* store) {
  if (ok == 0) {
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    HopNotes* notes = ssl != nullptr ? NotesOf(ssl) : nullptr;
    if (notes != nullptr && notes->verifyResult == X509_V_OK) {
      notes->verifyResult = X509_STORE_CTX_get_error(store);
    }
  }
  return ok;
}

CloudAnswer Failed(std::string why) {
  CloudAnswer answer;
  answer.failure = std::move(why);
  return answer;
}

// Why the library got no answer, when the handshake tells nothing.
std::string TransportFailure(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection: return "connection failed";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    case httplib::Error::Read: return "no answer read";
    case httplib::Error::Write: return "request not written";
    case httplib::Error::SSLConnection: return "TLS handshake failed";
    default: return "request failed: " + httplib::to_string(error);
  }
}

}  // namespace

CloudClient::CloudClient(CloudClientOptions options, platform::Env& env)
    : mOptions(std::move(options)),
      mTrust(std::make_unique<const CloudTrust>(mOptions.caFile)),
      mWatch(std::make_unique<RequestWatch>(mOptions.exchangeTimeout, env)) {
  mUrlValid = ParseCloudBaseUrl(mOptions.baseUrl, &mBase.host, &mBase.port);
  if (!mUrlValid && !mOptions.baseUrl.empty()) {
    LogMessage(Warning, "cloud_url {} is not https://host[:port]; cloud requests fail.",
               mOptions.baseUrl);
  }
  if (mTrust->count() == 0 && mUrlValid) {
    LogMessage(Warning, "ca_file {} {}; cloud requests fail.", mOptions.caFile,
               mTrust->fileRead() ? "holds no certificate" : "cannot be read");
  }
}

CloudClient::~CloudClient() = default;

bool CloudClient::usable() const { return mUrlValid && mTrust->count() > 0; }

std::string CloudClient::url(const std::string& path) const {
  std::string base = mOptions.baseUrl;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

void CloudClient::cancel() { mWatch->cancel(); }

bool CloudClient::cancelled() const { return mWatch->cancelled(); }

std::size_t CloudClient::socketsInFlight() const { return mWatch->sockets(); }

CloudAnswer CloudClient::post(const std::string& path, const std::string& contentType,
                              const std::string& body, const CloudHeaders& headers) const {
  if (cancelled()) return Cancelled();
  if (!mUrlValid) return Failed("cloud_url is not https://host[:port]");
  if (mTrust->count() == 0) return Failed("ca_file holds no usable certificate");
  if (!SafeHeaders(headers)) return Failed("a header field holds a line break");
  // Every request that went out is timed, answered or not, redirects included.
  const RequestTimer timer(mOptions.requestDuration);
  CloudTarget target = mBase;
  target.path = path;
  Request request{"POST", contentType, body, headers};
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (cancelled()) return Cancelled();
    std::string location;
    CloudAnswer answer = send(target, request, &location);
    if (!answer.answered || !IsRedirect(answer.status) || location.empty()) return answer;
    std::optional<CloudTarget> next = ResolveRedirect(target, location);
    if (!next) {
      // Anywhere else the nid and token would reach a host that is not the cloud.
      LogMessage(Warning, "cloud redirect to another origin refused: {}.",
                 RedirectOrigin(location).substr(0, kLoggedOriginLimit));
      return Failed("redirect to another origin refused");
    }
    target = std::move(*next);
    if (answer.status == 303) request = Request{"GET", "", "", {}};
  }
  return Failed("too many redirects");
}

CloudAnswer CloudClient::send(const CloudTarget& target, const Request& request,
                              std::string* location) const {
  // The TLS library writes (an alert, the closing notice) also to a socket
  // that cancel() cut: that must fail, not end the process.
  const platform::BrokenPipeGuard pipeGuard;
  RequestWatch::Flight flight(*mWatch);
  httplib::SSLClient client(target.host, target.port);
  // The library's own check would load the system roots (cloud_trust.h).
  client.enable_server_certificate_verification(false);
  if (!mTrust->requireServerChecks(client.ssl_context(), target.host)) {
    return Failed("the TLS checks cannot be set for " + target.host);
  }
  HopNotes notes{&flight};
  SSL_CTX_set_verify(client.ssl_context(), SSL_CTX_get_verify_mode(client.ssl_context()), OnVerify);
  // The library calls this before it connects a socket.
  client.set_socket_options([this, &flight](socket_t socket) {
    flight.hold(socket);
    if (mOptions.beforeConnect) mOptions.beforeConnect();
  });
  SSL_CTX_set_app_data(client.ssl_context(), &notes);
  SSL_CTX_set_info_callback(client.ssl_context(), OnHandshake);
  client.set_tcp_nodelay(true);
  client.set_keep_alive(false);
  client.set_follow_location(false);  // followed by post(), which keeps them on HTTPS
  const auto micros = [](std::chrono::milliseconds value) {
    return std::chrono::duration_cast<std::chrono::microseconds>(value);
  };
  client.set_connection_timeout(micros(mOptions.connectTimeout));
  client.set_read_timeout(micros(mOptions.readTimeout));
  client.set_write_timeout(micros(mOptions.writeTimeout));

  httplib::Headers fields;
  for (const auto& [name, value] : request.headers) fields.emplace(name, value);
  httplib::Result result =
      request.method == "GET"
          ? client.Get(target.path, fields)
          : client.Post(target.path, fields, request.body, request.contentType);
  // Failed handshakes leave their reasons on this thread.
  const unsigned long libraryError = ERR_peek_error();
  ERR_clear_error();
  if (flight.expired()) {
    LogMessage(Warning, "cloud request {} cut: no answer within {} ms.", target.path,
               mOptions.exchangeTimeout.count());
    return Failed("no answer within " + std::to_string(mOptions.exchangeTimeout.count()) + " ms");
  }
  if (!result) {
    if (cancelled()) return Cancelled();
    const bool handshake = result.error() == httplib::Error::SSLConnection ||
                           result.error() == httplib::Error::SSLServerVerification;
    const std::string tls = handshake ? TlsFailureText(notes.verifyResult, libraryError) : "";
    return Failed(tls.empty() ? TransportFailure(result.error()) : tls);
  }
  *location = result->get_header_value("Location");
  return CloudAnswer{true, result->status, result->body};
}
