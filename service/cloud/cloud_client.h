// The HTTPS client of the cloud service. Every request gets a connection of
// its own that ends with it; the trusted roots are loaded once at
// construction and shared by all requests. Certificate chain and host name
// are always checked; a server that fails them counts as no answer.
//
// The pieces: the URL and redirect rules in cloud_url.h, the roots and
// handshake checks in cloud_trust.h, the cancellation and the exchange cut
// in request_watch.h; this file makes the exchanges with them.
//
// Threads: post() and cancel() may be called from any number of threads at
// once; apart from the cancellation the object does not change after
// construction. A thread of its own (request_watch.h), started with the
// first handshake and joined by the destructor, cuts the hops that outlive
// exchangeTimeout on the Env's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics.h"
#include "platform/env.h"
#include "service/cloud/cloud_url.h"

class CloudTrust;
class RequestWatch;

struct CloudClientOptions {
  std::string baseUrl;  // "https://host[:port]"; anything else: every request has no answer
  std::string caFile;   // PEM file of the trusted root certificates
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(300);
  std::chrono::milliseconds readTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(5);
  // Each hop from the start of its TLS handshake to the end of its answer,
  // so that a server sending a byte within every read time-out cannot hold
  // the calling thread for as long as it likes. On the client's Env clock.
  std::chrono::milliseconds exchangeTimeout = std::chrono::seconds(30);
  // Tests: runs on the request's thread with each new socket held, just
  // before it connects.
  std::function<void()> beforeConnect = nullptr;
  // Gets the seconds of each request sent (redirects included); empty: not timed.
  Metrics::Histogram requestDuration;
};

// Header fields of a request, in the order they are sent.
using CloudHeaders = std::vector<std::pair<std::string, std::string>>;

// The outcome of one request after redirects were followed.
struct CloudAnswer {
  // False when no answer came: no usable URL or roots, connection, TLS or
  // time-out failure (a hop cut at exchangeTimeout is logged), a redirect
  // to another origin (scheme, host or port) or too many redirects, a
  // header field holding a line break.
  bool answered = false;
  int status = 0;
  std::string body;
  // Set, with answered false, when cancel() cut the request or refused it:
  // whether the server took it is unknown.
  bool cancelled = false;
  // With answered false and not cancelled: why, for the caller's log line
  // (the TLS verification result or handshake error, a connection or read
  // failure, the settings that make every request fail). Never a secret.
  std::string failure{};
};

class CloudClient final {
 public:
  // Redirects followed per request at most.
  static constexpr int kMaxRedirects = 20;

  // Reads the root certificates; problems with the URL or the file (missing,
  // unreadable, no certificate) are logged once here as warnings, when a
  // URL is set, and make every request fail. env, whose
  // monotonic clock times the exchanges, outlives the client.
  explicit CloudClient(CloudClientOptions options, platform::Env& env = *platform::Env::Default());
  ~CloudClient();
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // True when the URL is usable and at least one root certificate loaded.
  bool usable() const;
  // The configured base URL followed by path: the full request URL.
  std::string url(const std::string& path) const;

  // POST of body with the content type and the extra header fields. Follows
  // redirects (303 as a GET without body or extra fields, the others as the
  // same POST) as long as they stay on the base URL's origin; one to another
  // scheme, host or port is no answer, with one Warning naming that origin;
  // so is a hop cut at exchangeTimeout, with one Warning. Never throws;
  // logs nothing else.
  CloudAnswer post(const std::string& path, const std::string& contentType,
                   const std::string& body, const CloudHeaders& headers = {}) const;

  // Cuts every request in flight, wherever it waits (connect, handshake,
  // read), and refuses every later one: each ends at once with an answer
  // marked cancelled. For the service's stop; it lasts for the object's life.
  void cancel();
  bool cancelled() const;
  // Sockets of the requests in flight, each from its creation (before its
  // connect) to its request's end; shows what a cancel() would cut.
  std::size_t socketsInFlight() const;

 private:
  struct Request {
    std::string method;
    std::string contentType;
    std::string body;
    CloudHeaders headers;
  };

  // One hop: the answer, and the Location it names in *location.
  CloudAnswer send(const CloudTarget& target, const Request& request, std::string* location) const;

  const CloudClientOptions mOptions;
  bool mUrlValid = false;
  CloudTarget mBase;
  std::unique_ptr<const CloudTrust> mTrust;
  std::unique_ptr<RequestWatch> mWatch;
};
