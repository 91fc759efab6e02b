#include "sim/cloud/cloud_simulator.h"

#include <httplib.h>


#include "base/codec.h"
#include "base/text.h"

namespace kqsim {

namespace {

// How long start() waits for the server thread to take up listening.
constexpr auto kStartWait = std::chrono::seconds(5);

// "a=1&b=2" into its pairs, values as they are (the fetch does not encode).
std::map<std::string, std::string> FormFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  for (const std::string& pair : SplitString(body, '&')) {
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) continue;
    // Splits at the first equals sign, so "a=b=c" gives a the value "b=c". emplace keeps the first
    // of repeated names: "a=1&a=2" yields 1.
    fields.emplace(pair.substr(0, equals), pair.substr(equals + 1));
  }
  return fields;
}

std::map<std::string, CloudReply> DefaultReplies() {
  return {
      {kCloudConfigPath, CloudReply::answer(200, R"({"flag":1,"msg":"1,2,3"})")},
      {kCloudSpendPath, CloudReply::answer(200, R"({"status":200})")},
      {kCloudChargedPath, CloudReply::answer(200, R"({"status":200})")},
  };
}

}  // namespace

// Returns the first match in stored order, and an empty string when the header is absent.
std::string CloudRequestRecord::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringAsciiCase(key, name)) return value;
  }
  return {};
}

void CheckConfigBody(const std::string& body, const std::string& nid, const std::string& token,
                     bool* signatureOk, bool* identityOk) {
  std::map<std::string, std::string> fields = FormFields(body);
  // For nid 7, time 100 and token abc the signed text is "nid=>7time=>100token=>abc"; a missing
  // field counts as empty. It uses the token from the body, not the expected one, so a request can
  // be signed correctly and still carry the wrong identity.
  const std::string text =
      "nid=>" + fields["nid"] + "time=>" + fields["time"] + "token=>" + fields["token"];
  *signatureOk = fields.count("sign") && fields["sign"] == Md5Hex(text.data(), text.size());
  *identityOk = fields.count("nid") && fields.count("token") && fields["nid"] == nid &&
                fields["token"] == token;
}

// Identity and port are copied out of mOptions because setIdentity() and start() change them
// later.
CloudSimulator::CloudSimulator(CloudOptions options)
    : mOptions(std::move(options)),
      mReplies(DefaultReplies()),
      mNid(mOptions.nid),
      mToken(mOptions.token),
      mPort(mOptions.port) {}

CloudSimulator::~CloudSimulator() { stop(); }

bool CloudSimulator::start(std::string* why) {
  std::lock_guard<std::mutex> hold(mLock);
  if (mRunning) return true;
  auto server = std::make_unique<httplib::SSLServer>(mOptions.certFile.c_str(),
                                                     mOptions.keyFile.c_str());
  if (!server->is_valid()) {
    if (why) *why = "cannot use the certificate " + mOptions.certFile;
    return false;
  }
  server->set_tcp_nodelay(true);
  // A pool without workers would never handle a request, so 0 becomes 1. A delayed answer occupies
  // its worker for the whole delay.
  const std::size_t threads = mOptions.threads == 0 ? 1 : mOptions.threads;
  // httplib takes ownership of the pool and deletes it when listening ends.
  server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  // The catch-all patterns send unknown paths to handle() as well, so they are recorded and get
  // their 404 from replyFor().
  server->Post(".*", handler);
  server->Get(".*", handler);
  // Both ways of binding end in one value, with -1 for failure. The port is kept in mPort, so a
  // first start with 0 settles the port for later starts.
  const int port = mPort == 0 ? server->bind_to_any_port(mOptions.address)
                              : (server->bind_to_port(mOptions.address, mPort) ? mPort : -1);
  if (port <= 0) {
    if (why) *why = "cannot bind " + mOptions.address + ":" + std::to_string(mPort);
    return false;
  }
  mPort = static_cast<std::uint16_t>(port);
  mServer = std::move(server);
  mStopping = false;
  mRunning = true;
  // The thread uses a bare pointer; this holds because stop() joins it before resetting mServer.
  mThread = std::thread([server = mServer.get()] { server->listen_after_bind(); });
  // stop() can only end a server that has taken up listening.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (!mServer->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return true;
}

// Ends delayed answers first, then the server, then the thread. mLock is free during the join,
// since handlers still finishing need it.
void CloudSimulator::stop() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    if (!mRunning) return;
    mStopping = true;
  }
  // Wakes the handlers in waitOrStop(); otherwise the join would last as long as their delays.
  mChanged.notify_all();
  mServer->stop();
  mThread.join();
  std::lock_guard<std::mutex> hold(mLock);
  mServer.reset();
  mRunning = false;
}

bool CloudSimulator::running() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mRunning;
}

std::uint16_t CloudSimulator::port() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mPort;
}

void CloudSimulator::setReply(const std::string& path, CloudReply reply) {
  std::lock_guard<std::mutex> hold(mLock);
  mReplies[path] = std::move(reply);
}

void CloudSimulator::resetReply(const std::string& path) {
  std::lock_guard<std::mutex> hold(mLock);
  const std::map<std::string, CloudReply> defaults = DefaultReplies();
  const auto found = defaults.find(path);
  // One of the three built-in paths gets its default back; any other path is removed.
  if (found != defaults.end()) {
    mReplies[path] = found->second;
  } else {
    mReplies.erase(path);
  }
}

void CloudSimulator::resetReplies() {
  std::lock_guard<std::mutex> hold(mLock);
  mReplies = DefaultReplies();
}

void CloudSimulator::releaseDelayed() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    // A counter rather than a flag: it frees the answers waiting now, while one that starts
    // waiting later still serves its full delay.
    ++mReleases;
  }
  mChanged.notify_all();
}

void CloudSimulator::setIdentity(const std::string& nid, const std::string& token) {
  std::lock_guard<std::mutex> hold(mLock);
  mNid = nid;
  mToken = token;
}

std::vector<CloudRequestRecord> CloudSimulator::requests() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mRequests;
}

std::size_t CloudSimulator::requestCount() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mRequests.size();
}

std::optional<CloudRequestRecord> CloudSimulator::waitForRequest(
    const std::function<bool(const CloudRequestRecord&)>& match, std::chrono::milliseconds timeout,
    std::size_t from) const {
  std::optional<CloudRequestRecord> found;
  std::unique_lock<std::mutex> hold(mLock);
  // Records already present are checked before sleeping. match runs with mLock held and must not
  // call back into the simulator.
  mChanged.wait_for(hold, timeout, [&] {
    for (std::size_t i = from; i < mRequests.size(); ++i) {
      if (match(mRequests[i])) {
        found = mRequests[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

// Reads mNid and mToken without locking, so the caller must hold mLock. The checks use the
// identity valid at arrival; a later setIdentity() does not change old records.
CloudRequestRecord CloudSimulator::record(const httplib::Request& request) const {
  CloudRequestRecord entry;
  entry.method = request.method;
  entry.path = request.path;
  entry.body = request.body;
  for (const auto& [name, value] : request.headers) entry.headers.emplace_back(name, value);
  if (entry.path == kCloudConfigPath) {
    CheckConfigBody(entry.body, mNid, mToken, &entry.signatureOk, &entry.identityOk);
  } else if (entry.path == kCloudSpendPath || entry.path == kCloudChargedPath) {
    // The server drops fields with empty values, so absent reads as empty.
    entry.identityOk = request.get_header_value("nid") == mNid &&
                       request.get_header_value("token") == mToken;
  }
  return entry;
}

// Needs mLock held by the caller. Returns a copy, which handle() can use and alter after releasing
// the lock.
CloudReply CloudSimulator::replyFor(const std::string& path) const {
  const auto found = mReplies.find(path);
  return found != mReplies.end() ? found->second : CloudReply::answer(404, "");
}

// Waits out a delayed answer, or until a release that came after its request
// was recorded (releases counted then); false when stop() cut it short.
bool CloudSimulator::waitOrStop(std::chrono::milliseconds delay, std::uint64_t releases) {
  std::unique_lock<std::mutex> hold(mLock);
  mChanged.wait_for(hold, delay, [&] { return mStopping || mReleases != releases; });
  return !mStopping;
}

void CloudSimulator::handle(const httplib::Request& request, httplib::Response& response) {
  CloudRequestRecord entry;
  CloudReply reply;
  std::uint64_t releases = 0;
  {
    std::lock_guard<std::mutex> hold(mLock);
    entry = record(request);
    reply = replyFor(entry.path);
    mRequests.push_back(entry);
    // A caller that saw the request and released it is heard even if the
    // release comes before the wait below begins.
    releases = mReleases;
  }
  mChanged.notify_all();
  if (mOptions.onRequest) mOptions.onRequest(entry, reply.drop ? 0 : reply.status);
  if (reply.delay.count() > 0 && !waitOrStop(reply.delay, releases)) reply.drop = true;

  response.status = reply.status;
  if (!reply.location.empty()) response.set_header("Location", reply.location);
  if (reply.drop) {
    // A provider that fails ends the connection after the head.
    response.set_content_provider(
        64, reply.contentType,
        [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  response.set_content(reply.body, reply.contentType.c_str());
}

}  // namespace kqsim
