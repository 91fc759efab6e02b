// A stand-in for the maker's cloud service: an HTTPS server on a certificate
// from a test CA (test_ca.h) that answers the charge-configuration fetch and
// the two order confirmations. It checks the fetch's signature and the
// cafe's nid and token, records every request, and answers each path as it
// is told: any status and body, late, with a redirect, or by cutting the
// connection. Its server threads run from start() to stop().
//
// Threads: every public method may be called from any thread, but not from
// the observer callback, which runs on a server thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace kqsim {

inline constexpr char kCloudConfigPath[] = "/api/v1/jf_conf";
inline constexpr char kCloudSpendPath[] = "/1001/api/v1/frontend/pay_card_spend_order";
inline constexpr char kCloudChargedPath[] = "/1001/api/v1/frontend/confirm_order_charged";

// How the server answers the requests of one path.
struct CloudReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait this long before answering
  std::string location;                // non-empty: a "Location" field (use a 3xx status)
  bool drop = false;                   // send the head, then cut the connection

  static CloudReply answer(int status, std::string body) {
    CloudReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
  static CloudReply redirect(std::string location, int status = 302) {
    CloudReply reply;
    reply.status = status;
    reply.location = std::move(location);
    return reply;
  }
};

struct CloudRequestRecord {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, empty values dropped
  std::string body;
  // The fetch: "sign" matches nid, time and token of the body. Other paths: false.
  bool signatureOk = false;
  // The fetch: nid and token of the body are the expected ones; the
  // confirmations: so are the header fields "nid" and "token" (the server
  // library drops fields with empty values, so an absent field counts as
  // empty).
  bool identityOk = false;

  // The first header field of that name (any case); empty when absent.
  std::string header(const std::string& name) const;
};

struct CloudOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port; port() tells which
  std::string certFile;    // PEM server certificate and key (test_ca.h)
  std::string keyFile;
  std::string nid = "1001";  // the identity that counts as right
  std::string token = "sim-token";
  // Requests served at once; a delayed answer holds one of them.
  std::size_t threads = 64;
  // Called after each request is recorded, with the answer's status (0 when dropped).
  std::function<void(const CloudRequestRecord&, int status)> onRequest;
};

class CloudSimulator final {
 public:
  explicit CloudSimulator(CloudOptions options);
  ~CloudSimulator();  // stops
  CloudSimulator(const CloudSimulator&) = delete;
  CloudSimulator& operator=(const CloudSimulator&) = delete;

  // Listens and starts serving; after a stop() on the same port again. False,
  // with the reason in *why, when the certificate cannot be used or the
  // port cannot be bound.
  bool start(std::string* why = nullptr);
  // Cuts delayed answers short, stops listening and joins. Records and
  // replies are kept.
  void stop();
  bool running() const;
  std::uint16_t port() const;

  // Answers for a path from now on; the three paths start with status 200
  // and {"flag":1,"msg":"1,2,3"} or {"status":200}, others with 404.
  void setReply(const std::string& path, CloudReply reply);
  void resetReply(const std::string& path);  // back to that path's start
  void resetReplies();
  // Answers at once every request recorded so far that is waiting out its
  // delay (or about to), as if the delay had passed; later requests wait
  // theirs in full.
  void releaseDelayed();
  void setIdentity(const std::string& nid, const std::string& token);

  // Every request over all runs, in arrival order.
  std::vector<CloudRequestRecord> requests() const;
  std::size_t requestCount() const;
  // The first request at index from or later that match accepts, waiting up
  // to timeout for it. match runs with the records locked.
  std::optional<CloudRequestRecord> waitForRequest(
      const std::function<bool(const CloudRequestRecord&)>& match,
      std::chrono::milliseconds timeout, std::size_t from = 0) const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  CloudRequestRecord record(const httplib::Request& request) const;
  CloudReply replyFor(const std::string& path) const;
  bool waitOrStop(std::chrono::milliseconds delay, std::uint64_t releases);

  const CloudOptions mOptions;

  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  std::map<std::string, CloudReply> mReplies;
  std::string mNid;
  std::string mToken;
  std::vector<CloudRequestRecord> mRequests;
  bool mRunning = false;
  bool mStopping = false;
  std::uint64_t mReleases = 0;  // releaseDelayed() calls so far
  std::uint16_t mPort = 0;

  std::unique_ptr<httplib::SSLServer> mServer;
  std::thread mThread;
};

// The checks on a fetch body "nid=..&time=..&token=..&sign=..": whether the
// sign fits and whether nid and token are the expected ones.
void CheckConfigBody(const std::string& body, const std::string& nid, const std::string& token,
                     bool* signatureOk, bool* identityOk);

}  // namespace kqsim
