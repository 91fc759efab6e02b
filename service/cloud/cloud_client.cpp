#include "service/cloud/cloud_client.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cctype>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "common/logger.h"
#include "platform/platform.h"

namespace {

constexpr char kScheme[] = "https://";

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// "host[:port]" into its parts; false for an empty host, a bad port or
// characters that cannot be part of a host.
bool SplitAuthority(const std::string& authority, std::string* host, int* port) {
  const std::size_t colon = authority.rfind(':');
  std::string name = authority.substr(0, colon);
  int number = 443;
  if (colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    number = std::stoi(digits);
    if (number < 1 || number > 65535) return false;
  }
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  }
  *host = name;
  *port = number;
  return true;
}

CloudAnswer Cancelled() {
  CloudAnswer answer;
  answer.cancelled = true;
  return answer;
}

// A Location's origin is logged, cut to this length.
constexpr std::size_t kLoggedOriginLimit = 200;

// Where the scheme of an absolute reference ends (its ':'); npos for a
// relative reference.
std::size_t SchemeEnd(const std::string& reference) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(reference[0]))) {
    return std::string::npos;
  }
  for (std::size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(reference[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string::npos;
  }
  return colon;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Path of a relative reference against the current path.
std::string MergePath(const std::string& current, const std::string& reference) {
  if (!reference.empty() && reference[0] == '/') return reference;
  const std::size_t slash = current.rfind('/');
  return (slash == std::string::npos ? "/" : current.substr(0, slash + 1)) + reference;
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

}  // namespace

bool ParseCloudBaseUrl(const std::string& url, std::string* host, int* port) {
  if (!StartsWithNoCase(url, kScheme)) return false;
  std::string authority = url.substr(sizeof kScheme - 1);
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  return SplitAuthority(authority, host, port);
}

// The trusted roots, shared by the contexts of all requests. OpenSSL's store
// has its own lock and reference count, so sharing it needs nothing more.
struct CloudClient::Store {
  X509_STORE* roots = nullptr;
  ~Store() { X509_STORE_free(roots); }
};

namespace {

// Root certificates of a PEM file; the count loaded in *count.
X509_STORE* LoadRoots(const std::string& file, int* count) {
  *count = 0;
  X509_STORE* store = X509_STORE_new();
  BIO* input = BIO_new_file(file.c_str(), "r");
  if (store == nullptr || input == nullptr) {
    BIO_free(input);
    return store;
  }
  while (X509* certificate = PEM_read_bio_X509_AUX(input, nullptr, nullptr, nullptr)) {
    // OpenSSL fills a certificate's extension cache at its first check;
    // filling it here, on one thread, leaves the handshakes only reading it.
    X509_check_purpose(certificate, -1, 0);
    if (X509_STORE_add_cert(store, certificate) == 1) ++*count;
    X509_free(certificate);
  }
  BIO_free(input);
  ERR_clear_error();  // the end of the file reads as an error
  return store;
}

}  // namespace

// The sockets of the requests in flight. Each is held by a descriptor of
// its own from its creation (before its connect) to the request's end, so
// that cancel() and the exchange watch can cut it from another thread
// without ever reaching a socket that reused the number.
class CloudClient::Flights final {
 public:
  using Clock = std::chrono::steady_clock;

  // One request's sockets; the holds go with the object.
  class Sockets final {
   public:
    explicit Sockets(Flights& flights) : mFlights(flights) {
      std::lock_guard<std::mutex> guard(mFlights.mLock);
      mFlights.mRequests.insert(this);
    }
    ~Sockets() {
      std::list<platform::UniqueSocket> held;  // closed after the lock is released
      {
        std::lock_guard<std::mutex> guard(mFlights.mLock);
        mFlights.mRequests.erase(this);
        held.swap(mHeld);
      }
    }
    Sockets(const Sockets&) = delete;
    Sockets& operator=(const Sockets&) = delete;

    // A socket the request just opened. One that comes after cancel(), or
    // that cannot be held (no descriptor to spare), is cut at once: an
    // attempt nobody could cut may wait out the whole connect time-out.
    void hold(platform::SocketHandle socket) {
      platform::UniqueSocket held = platform::HoldSocket(socket);
      std::lock_guard<std::mutex> guard(mFlights.mLock);
      if (mFlights.mCancelled || mExpired || !held.valid()) {
        platform::CutSocket(socket);
        return;
      }
      mHeld.push_back(std::move(held));
    }

    // True when the exchange watch cut the request.
    bool expired() const {
      std::lock_guard<std::mutex> guard(mFlights.mLock);
      return mExpired;
    }

    // The TLS library's report on sock's handshake, whose start follows the
    // connect: the exchange's time starts now. A cancel() that came between
    // the hold and the connect cut a socket not yet connecting, which the
    // connect then began anyway: cut again, now that it runs.
    static void OnHandshake(const SSL* ssl, int where, int) {
      if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
      auto* sockets = static_cast<Sockets*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
      sockets->mFlights.startExchange(*sockets);
    }

   private:
    friend class Flights;
    Flights& mFlights;
    std::list<platform::UniqueSocket> mHeld;  // guarded by mFlights.mLock
    Clock::time_point mDeadline = Clock::time_point::max();  // guarded by mFlights.mLock
    bool mExpired = false;                                    // guarded by mFlights.mLock
  };

  explicit Flights(std::chrono::milliseconds exchange) : mExchange(exchange) {}
  ~Flights() {
    {
      std::lock_guard<std::mutex> guard(mLock);
      mStopping = true;
    }
    mChanged.notify_all();
    if (mWatch.joinable()) mWatch.join();
  }
  Flights(const Flights&) = delete;
  Flights& operator=(const Flights&) = delete;

  bool cancelled() const { return mCancelled; }
  std::size_t sockets() {
    std::lock_guard<std::mutex> guard(mLock);
    std::size_t count = 0;
    for (const Sockets* request : mRequests) count += request->mHeld.size();
    return count;
  }
  void cancel() {
    std::lock_guard<std::mutex> guard(mLock);
    mCancelled = true;
    for (Sockets* request : mRequests) cut(*request);
  }

 private:
  static void cut(const Sockets& request) {
    for (const platform::UniqueSocket& held : request.mHeld) platform::CutSocket(held.get());
  }

  // The first handshake of a request starts its exchange's time; the watch
  // thread starts with the first exchange of all.
  void startExchange(Sockets& request) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mCancelled || request.mExpired) {
      cut(request);
      return;
    }
    if (request.mDeadline != Clock::time_point::max()) return;
    request.mDeadline = Clock::now() + mExchange;
    if (!mWatch.joinable()) mWatch = std::thread([this] { watch(); });
    mChanged.notify_all();
  }

  // Cuts every request whose exchange outlived its time, until the stop.
  void watch() {
    std::unique_lock<std::mutex> guard(mLock);
    while (!mStopping) {
      Clock::time_point next = Clock::time_point::max();
      const Clock::time_point now = Clock::now();
      for (Sockets* request : mRequests) {
        if (request->mExpired) continue;
        if (request->mDeadline <= now) {
          request->mExpired = true;
          cut(*request);
        } else {
          next = std::min(next, request->mDeadline);
        }
      }
      if (next == Clock::time_point::max()) {
        mChanged.wait(guard);
      } else {
        mChanged.wait_until(guard, next);
      }
    }
  }

  const std::chrono::milliseconds mExchange;
  mutable std::mutex mLock;
  std::condition_variable mChanged;     // a new deadline, or the stop
  std::atomic<bool> mCancelled{false};  // written under mLock
  bool mStopping = false;               // guarded by mLock
  std::set<Sockets*> mRequests;         // guarded by mLock
  std::thread mWatch;                   // started under mLock
};

CloudClient::CloudClient(CloudClientOptions options)
    : mOptions(std::move(options)),
      mStore(std::make_unique<Store>()),
      mFlights(std::make_unique<Flights>(mOptions.exchangeTimeout)) {
  mUrlValid = ParseCloudBaseUrl(mOptions.baseUrl, &mBase.host, &mBase.port);
  if (!mUrlValid && !mOptions.baseUrl.empty()) {
    LogMessage(Warning, "cloud_url {} is not https://host[:port]; cloud requests fail.",
               mOptions.baseUrl);
  }
  int count = 0;
  mStore->roots = LoadRoots(mOptions.caFile, &count);
  if (count == 0) {
    X509_STORE_free(mStore->roots);
    mStore->roots = nullptr;
    if (mUrlValid) {
      LogMessage(Warning, "ca_file {} holds no certificate; cloud requests fail.", mOptions.caFile);
    }
  }
}

CloudClient::~CloudClient() = default;

bool CloudClient::usable() const { return mUrlValid && mStore->roots != nullptr; }

std::string CloudClient::url(const std::string& path) const {
  std::string base = mOptions.baseUrl;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

void CloudClient::cancel() { mFlights->cancel(); }

bool CloudClient::cancelled() const { return mFlights->cancelled(); }

std::size_t CloudClient::socketsInFlight() const { return mFlights->sockets(); }

CloudAnswer CloudClient::post(const std::string& path, const std::string& contentType,
                              const std::string& body, const CloudHeaders& headers) const {
  if (!usable() || !SafeHeaders(headers)) return cancelled() ? Cancelled() : CloudAnswer{};
  Target target = mBase;
  target.path = path;
  Request request{"POST", contentType, body, headers};
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (cancelled()) return Cancelled();
    std::string location;
    CloudAnswer answer = send(target, request, &location);
    if (!answer.answered || !IsRedirect(answer.status) || location.empty()) return answer;
    if (!followRedirect(location, &target)) return {};
    if (answer.status == 303) request = Request{"GET", "", "", {}};
  }
  return {};
}

bool CloudClient::followRedirect(const std::string& location, Target* target) const {
  const std::size_t colon = SchemeEnd(location);
  const bool schemeRelative = location.rfind("//", 0) == 0;
  if (colon == std::string::npos && !schemeRelative) {
    target->path = MergePath(target->path, location);
    return true;
  }
  // Anywhere else the nid and token would reach a host that is not the cloud.
  const bool https = schemeRelative || StartsWithNoCase(location, kScheme);
  const std::size_t authority = schemeRelative ? 2 : https ? sizeof kScheme - 1 : colon + 1;
  const std::size_t slash = https ? location.find('/', authority) : authority;
  Target next;
  if (!https ||
      !SplitAuthority(location.substr(authority, slash - authority), &next.host, &next.port) ||
      !EqualsIgnoringAsciiCase(next.host, mBase.host) || next.port != mBase.port) {
    LogMessage(Warning, "cloud redirect to another origin refused: {}.",
               location.substr(0, std::min<std::size_t>(slash, kLoggedOriginLimit)));
    return false;
  }
  target->path = slash == std::string::npos ? "/" : location.substr(slash);
  return true;
}

namespace {

// Chain and host name checks in the handshake itself, against roots. The
// library's own check would load the system roots into the context's store,
// i.e. into our shared store under other threads' feet; OpenSSL's check
// tests the same and stops before anything is sent.
bool RequireServerChecks(httplib::SSLClient& client, X509_STORE* roots, const std::string& host) {
  SSL_CTX* context = client.ssl_context();
  if (context == nullptr) return false;
  client.enable_server_certificate_verification(false);
  SSL_CTX_set1_cert_store(context, roots);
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

}  // namespace

CloudAnswer CloudClient::send(const Target& target, const Request& request,
                              std::string* location) const {
  // The TLS library writes (an alert, the closing notice) also to a socket
  // that cancel() cut: that must fail, not end the process.
  const platform::BrokenPipeGuard pipeGuard;
  Flights::Sockets sockets(*mFlights);
  httplib::SSLClient client(target.host, target.port);
  if (!RequireServerChecks(client, mStore->roots, target.host)) return {};
  // The library calls this before it connects a socket.
  client.set_socket_options([this, &sockets](socket_t socket) {
    sockets.hold(socket);
    if (mOptions.beforeConnect) mOptions.beforeConnect();
  });
  SSL_CTX_set_app_data(client.ssl_context(), &sockets);
  SSL_CTX_set_info_callback(client.ssl_context(), Flights::Sockets::OnHandshake);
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
  ERR_clear_error();  // failed handshakes leave their reasons on this thread
  if (sockets.expired()) {
    LogMessage(Warning, "cloud request {} cut: no answer within {} ms.", target.path,
               mOptions.exchangeTimeout.count());
    return {};
  }
  if (!result) return cancelled() ? Cancelled() : CloudAnswer{};
  *location = result->get_header_value("Location");
  return CloudAnswer{true, result->status, result->body};
}
