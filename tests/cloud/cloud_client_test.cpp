// The HTTPS client against the cloud simulator: requests, TLS checks,
// redirects and failures that count as no answer.
#include "service/cloud/cloud_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "tests/cloud/cloud_fixture.h"
#include "tests/support/deaf_listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/silent_listener.h"
#include "tests/support/wait.h"

namespace {

using kqsim::CloudReply;
using testing_support::CloudSite;
using testing_support::kCloudWait;

// Calls CloudClient::post against scripted simulators, or against listeners that leave it waiting,
// and judges the outcome from both ends: the CloudAnswer that came back and the simulator's record
// of what arrived. Failures show as answered being false, with a reason in failure and a separate
// cancelled mark. Options are set before the client is built, and replies before the request that
// asks for them. Where a request must not leave, the request count is the proof, since an
// unanswered request could still have delivered its token.
TEST(CloudClientTest, PostsBodyContentTypeAndFieldsAndReturnsTheAnswer) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  site.sim().setReply("/x", CloudReply::answer(201, "made"));
  CloudClient client(site.options());
  ASSERT_TRUE(client.usable());

  const CloudAnswer answer = client.post("/x", "text/plain", "hello", {{"nid", "7"}, {"token", "t"}});

  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "made");
  const auto requests = site.sim().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(requests[0].header("nid"), "7");
  EXPECT_EQ(requests[0].header("token"), "t");
  EXPECT_EQ(client.url("/x"), site.url() + "/x");
}

TEST(CloudClientTest, UnusableSettingsGiveNoAnswerAndSendNothing) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  // Four copies of working options, each spoiled in one place, so the refusal can be traced to
  // that setting; failures below follows the same order.
  std::vector<CloudClientOptions> settings(4, site.options());
  settings[0].baseUrl = "";
  settings[1].baseUrl = "http://127.0.0.1:" + std::to_string(site.sim().port());
  settings[2].caFile = (site.pki().caFile.parent_path() / "missing.pem").string();
  settings[3].caFile = site.pki().keyFile.string();  // a PEM file without certificates
  const char* const failures[] = {"cloud_url is not https://host[:port]",
                                   "cloud_url is not https://host[:port]",
                                   "ca_file holds no usable certificate",
                                   "ca_file holds no usable certificate"};
  testing_support::LogCapture log;
  for (std::size_t at = 0; at < settings.size(); ++at) {
    const CloudClientOptions& options = settings[at];
    CloudClient client(options);
    EXPECT_FALSE(client.usable()) << options.baseUrl << " " << options.caFile;
    const CloudAnswer answer = client.post("/x", "text/plain", "b");
    EXPECT_FALSE(answer.answered);
    EXPECT_EQ(answer.failure, failures[at]);
  }
  // A URL set and no roots: said at start, a missing file apart from one without certificates.
  EXPECT_EQ(log.count("[Warning] ca_file " + settings[2].caFile + " cannot be read; cloud requests fail."), 1);
  EXPECT_EQ(log.count("[Warning] ca_file " + settings[3].caFile +
                      " holds no certificate; cloud requests fail."), 1);
  EXPECT_EQ(site.sim().requestCount(), 0u);
}

// Requests that went out are timed, whatever their answer; unusable
// settings send nothing and time nothing.
TEST(CloudClientTest, EachRequestSentIsTimedOnce) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  site.sim().setReply("/x", CloudReply::answer(500, "no"));
  Metrics metrics;
  CloudClientOptions options = site.options();
  options.requestDuration = metrics.histogram("cloud_seconds", "Cloud.", Metrics::DurationBuckets());
  CloudClient client(options);
  EXPECT_TRUE(client.post("/x", "text/plain", "a").answered);
  EXPECT_TRUE(client.post("/x", "text/plain", "b").answered);
  // The histogram stays set while the URL goes, so a third sample would appear if an unsent
  // request were timed.
  options.baseUrl.clear();
  CloudClient unusable(options);
  EXPECT_FALSE(unusable.post("/x", "text/plain", "c").answered);
  // The line end keeps a count such as 20 from passing for 2.
  EXPECT_NE(metrics.text().find("cloud_seconds_count 2\n"), std::string::npos) << metrics.text();
}

// One handshake: the names in the server's certificate, the host the client puts in its URL, and
// whether the client trusts that server's CA or another.
struct TlsCase {
  std::vector<std::string> certificateNames;
  std::string hostUsed;
  bool ownCa;
  bool answered;
  std::string failure;  // the reason the answer carries
};

constexpr char kVerifyFailed[] = "TLS certificate verification failed: ";

TEST(CloudClientTest, ServerFailingTheTlsChecksGivesNoAnswerBeforeSending) {
  const std::string hostMismatch = std::string(kVerifyFailed) + "hostname mismatch";
  const std::string ipMismatch = std::string(kVerifyFailed) + "IP address mismatch";
  const std::vector<TlsCase> cases = {
      {{"127.0.0.1", "localhost"}, "127.0.0.1", true, true, ""},
      {{"127.0.0.1", "localhost"}, "localhost", true, true, ""},
      {{"127.0.0.1"}, "localhost", true, false, hostMismatch},
      {{"localhost"}, "127.0.0.1", true, false, ipMismatch},
      {{"cloud.example.com"}, "127.0.0.1", true, false, ipMismatch},
      {{"127.0.0.1", "localhost"}, "127.0.0.1", false, false,
       std::string(kVerifyFailed) + "unable to get local issuer certificate"},
  };
  CloudSite stranger;  // its CA is the wrong one for the others
  ASSERT_TRUE(stranger.ready());
  for (const TlsCase& c : cases) {
    // The certificate is made with the site, so a new set of names needs a new site; its request
    // count also starts from zero.
    CloudSite site(c.certificateNames);
    ASSERT_TRUE(site.ready());
    CloudClientOptions options = site.options(c.hostUsed);
    if (!c.ownCa) options.caFile = stranger.pki().caFile.string();
    CloudClient client(options);

    // The request carries a token, and a count of zero below shows that the check failed before
    // the token could leave.
    const CloudAnswer answer = client.post("/api/v1/jf_conf", "text/plain", "b", {{"token", "secret"}});

    EXPECT_EQ(answer.answered, c.answered) << c.hostUsed << " own CA " << c.ownCa;
    EXPECT_EQ(answer.failure, c.failure) << c.hostUsed << " own CA " << c.ownCa;
    EXPECT_EQ(site.sim().requestCount(), c.answered ? 1u : 0u) << c.hostUsed;
  }
}

TEST(CloudClientTest, FollowsRedirectsToTheFinalAnswer) {
  CloudSite site;
  CloudSite other;
  ASSERT_TRUE(site.ready() && other.ready());
  site.sim().setReply("/start", CloudReply::redirect("/moved/here", 301));
  // A relative Location replaces the last segment of the current path: "again" seen from
  // /moved/here leads to /moved/again.
  site.sim().setReply("/moved/here", CloudReply::redirect("again", 307));
  site.sim().setReply("/moved/again", CloudReply::answer(200, "final"));
  CloudClient client(site.options());

  const CloudAnswer answer = client.post("/start", "text/plain", "b", {{"nid", "1"}});

  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "final");
  const auto requests = site.sim().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/moved/again");
  // Method, body and fields survive both the 301 and the 307; a 303 is what turns the POST into a
  // GET.
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].body, "b");
  EXPECT_EQ(requests[2].header("nid"), "1");

  // Another origin is never asked (its CA is not even trusted).
  site.sim().setReply("/start", CloudReply::redirect(other.url() + "/elsewhere"));
  EXPECT_FALSE(client.post("/start", "text/plain", "b").answered);
  EXPECT_EQ(other.sim().requestCount(), 0u);  // refused in the handshake
}

// The nid and token travel in the fields and the body: a redirect must not
// carry them to another host, even one whose certificate is trusted.
TEST(CloudClientTest, RedirectToAnotherOriginIsNoAnswerAndReachesNothing) {
  CloudSite site;
  CloudSite second({"localhost", "127.0.0.1"});
  ASSERT_TRUE(site.ready() && second.ready());
  CloudClientOptions options = site.options();
  // One file that trusts both CAs.
  const std::string both = testing_support::ReadFile(site.pki().caFile) +
                           testing_support::ReadFile(second.pki().caFile);
  const auto bundle = site.pki().caFile.parent_path() / "both.pem";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the client reads it.
  std::ofstream(bundle) << both;
  options.caFile = bundle.string();
  CloudClient client(options);
  // With a trusted CA and a waiting reply, following the redirect could succeed; the refusal has
  // to rest on the origin.
  second.sim().setReply("/there", CloudReply::answer(200, "seen"));
  const std::string port = std::to_string(site.sim().port());
  const std::string otherPort = std::to_string(second.sim().port());

  // The rows change host and port together, the port alone, the host alone, then leave out the
  // scheme or replace it. logged is the part of the Location that may appear in the log: the query
  // token=t of the fourth row is not in it, and a scheme other than https is logged without what
  // follows it.
  const struct {
    std::string location;
    std::string logged;
  } kCases[] = {
      {second.url("localhost") + "/there", second.url("localhost")},
      {"https://127.0.0.1:" + otherPort + "/there", "https://127.0.0.1:" + otherPort},
      {"https://localhost:" + port + "/there", "https://localhost:" + port},
      {"//127.0.0.1:" + otherPort + "/there?token=t", "//127.0.0.1:" + otherPort},
      {"http://127.0.0.1:" + port + "/there", "http:"},
      {"ftp:there", "ftp:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.location);
    testing_support::LogCapture log;
    site.sim().setReply("/start", CloudReply::redirect(c.location, 307));
    // The site serves all rows, so the count is compared with the one before: one more for /start
    // itself, none for a followed hop.
    const std::size_t before = site.sim().requestCount();

    const CloudAnswer answer = client.post("/start", "text/plain", "b", {{"token", "t"}});

    EXPECT_FALSE(answer.answered);
    EXPECT_FALSE(answer.cancelled);
    EXPECT_EQ(site.sim().requestCount(), before + 1);
    EXPECT_EQ(second.sim().requestCount(), 0u);
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "[Warning] cloud redirect to another origin refused: " + c.logged + "."});
  }
}

TEST(CloudClientTest, RedirectWithinTheOriginIsFollowedAndSeeOtherBecomesAGet) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  CloudClient client(site.options());
  const std::string port = std::to_string(site.sim().port());
  // The scheme is compared without regard to case, a Location starting with // takes over the
  // current scheme, and the address in the query of /c is data, not a destination.
  site.sim().setReply("/start", CloudReply::redirect("HTTPS://127.0.0.1:" + port + "/a", 307));
  site.sim().setReply("/a", CloudReply::redirect("//127.0.0.1:" + port + "/b", 308));
  site.sim().setReply("/b", CloudReply::redirect("/c?u=https://elsewhere:1/", 303));
  site.sim().setReply("/c", CloudReply::answer(200, "seen"));

  const CloudAnswer answer = client.post("/start", "text/plain", "b", {{"token", "t"}});

  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(answer.body, "seen");
  const auto requests = site.sim().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].header("token"), "t");
  EXPECT_EQ(requests[3].method, "GET");  // 303: see other, without body and fields
  EXPECT_EQ(requests[3].body, "");
  EXPECT_EQ(requests[3].header("token"), "");
}

// Each read waits at most its time-out, but a server may send a byte within
// every one of them: the hop as a whole has a time of its own.
TEST(CloudClientTest, AnswerLaterThanTheExchangeTimeOutIsNoAnswerThoughEveryReadIsInTime) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  CloudClientOptions options = site.options();
  // The reply comes after 20 s: too late for the 2 s exchange limit but within the 30 s read
  // time-out, so the cut can be put down to the exchange limit.
  options.readTimeout = std::chrono::seconds(30);
  // Long enough for a TLS handshake on a loaded machine under a sanitizer: the
  // second request below must fit in it.
  options.exchangeTimeout = std::chrono::milliseconds(2000);
  CloudClient client(options);
  CloudReply late = CloudReply::answer(200, "late");
  late.delay = std::chrono::seconds(20);
  site.sim().setReply("/slow", late);
  site.sim().setReply("/quick", CloudReply::answer(200, "quick"));
  testing_support::LogCapture log;

  const CloudAnswer answer = client.post("/slow", "text/plain", "b");

  EXPECT_FALSE(answer.answered);
  EXPECT_FALSE(answer.cancelled);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"[Warning] cloud request /slow cut: no answer within 2000 ms."});
  EXPECT_EQ(client.socketsInFlight(), 0u);
  // The time is each request's own: the next one is answered.
  EXPECT_EQ(client.post("/quick", "text/plain", "b").body, "quick");
}

TEST(CloudClientTest, RedirectAwayFromHttpsOrInALoopGivesNoAnswer) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  CloudClient client(site.options());

  // The address is the simulator's own, so the scheme alone is refused; following it would put the
  // token on the wire unencrypted.
  site.sim().setReply("/start", CloudReply::redirect("http://127.0.0.1:" +
                                                     std::to_string(site.sim().port()) + "/plain"));
  EXPECT_FALSE(client.post("/start", "text/plain", "b", {{"token", "t"}}).answered);
  EXPECT_EQ(site.sim().requestCount(), 1u);

  site.sim().setReply("/loop", CloudReply::redirect("/loop"));
  EXPECT_FALSE(client.post("/loop", "text/plain", "b").answered);
  // The first 1 is the request of the part above, the last 1 the original post to /loop, and
  // between them come the redirects followed. With a limit of 5 that would be 1 + 5 + 1 = 7.
  EXPECT_EQ(site.sim().requestCount(), 1u + CloudClient::kMaxRedirects + 1);
}

TEST(CloudClientTest, TimeOutsDropsAndClosedPortsGiveNoAnswer) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  CloudClientOptions options = site.options();
  // 300 ms against a reply after 3 s: an end before the 3 s shows that the read time-out, not the
  // late reply, finished the request.
  options.readTimeout = std::chrono::milliseconds(300);
  CloudClient client(options);

  CloudReply late = CloudReply::answer(200, "late");
  late.delay = std::chrono::seconds(3);
  site.sim().setReply("/late", late);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.post("/late", "text/plain", "b").answered);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));

  CloudReply cut;
  cut.drop = true;
  site.sim().setReply("/cut", cut);
  EXPECT_FALSE(client.post("/cut", "text/plain", "b").answered);

  // The port is read while the simulator runs; after the stop nobody listens there, so the connect
  // itself fails.
  const std::uint16_t port = site.sim().port();
  site.sim().stop();
  options.baseUrl = "https://127.0.0.1:" + std::to_string(port);
  const CloudAnswer closed = CloudClient(options).post("/x", "text/plain", "b");
  EXPECT_FALSE(closed.answered);
  EXPECT_EQ(closed.failure, "connection failed");
}

TEST(CloudClientTest, HeaderFieldWithALineBreakIsNotSent) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  CloudClient client(site.options());
  // A line break in a value would start a header field of its own, such as X-Injected. The third
  // value gives its length, 3, because a construction from the literal alone would stop at the
  // zero byte and test just "a".
  const std::vector<std::string> values = {"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3)};
  for (const std::string& value : values) {
    EXPECT_FALSE(client.post("/x", "text/plain", "b", {{"token", value}}).answered);
  }
  EXPECT_EQ(site.sim().requestCount(), 0u);
}

TEST(CloudClientThreadsTest, ConcurrentRequestsFromSeveralThreadsAreAllAnswered) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  site.sim().setReply("/x", CloudReply::answer(200, "ok"));
  // One client is shared by all six threads, so post() must allow calls at the same time. Six
  // threads with four requests each make the 24 expected below.
  CloudClient client(site.options());
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) answered += client.post("/x", "text/plain", "b").answered;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 24);
  EXPECT_EQ(site.sim().requestCount(), 24u);
}

// A request kept waiting by its peer, cut by cancel(): the time-outs are
// far longer than the bound, so only the cut can end it in time.
struct WaitingPeer {
  const char* name;
  std::function<std::string(CloudSite&)> url;  // the base URL of the peer
  bool reachesServer;                          // the request itself arrives
};

TEST(CloudClientCancelTest, CancelEndsARequestWhereverItWaitsAndRefusesLaterOnes) {
  // Never accepts: the kernel drops every connection attempt.
  testing_support::DeafListener deaf;
  ASSERT_TRUE(deaf.ready());
  // Accepts the connection, never answers the handshake.
  testing_support::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  // The three peers hold the request at three stages: in the connect, in the TLS handshake and in
  // the wait for the answer. cancel() has to end each of them.
  const std::vector<WaitingPeer> peers = {
      {"never accepts",
       [&](CloudSite&) { return "https://127.0.0.1:" + std::to_string(deaf.port()); }, false},
      {"silent after accepting",
       [&](CloudSite&) { return "https://127.0.0.1:" + std::to_string(silent.port()); }, false},
      {"reads the request, never answers", [](CloudSite& site) { return site.url(); }, true},
  };
  for (const WaitingPeer& peer : peers) {
    SCOPED_TRACE(peer.name);
    CloudSite site;
    ASSERT_TRUE(site.ready());
    CloudReply never = CloudReply::answer(200, "late");
    never.delay = std::chrono::hours(1);
    site.sim().setReply("/x", never);
    CloudClientOptions options = site.options();
    options.baseUrl = peer.url(site);
    options.connectTimeout = std::chrono::minutes(5);
    options.readTimeout = std::chrono::minutes(5);
    CloudClient client(options);

    CloudAnswer answer;
    std::thread request([&] { answer = client.post("/x", "text/plain", "b"); });
    // A cancel before the socket exists would test the refusal of a later request instead of the
    // cut, so the test waits for a socket.
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return client.socketsInFlight() > 0; }, kCloudWait));
    // A socket alone does not show that the request got through; here the server must have
    // received it for the wait to be the one for the answer.
    if (peer.reachesServer) {
      ASSERT_TRUE(site.sim().waitForRequest([](const auto&) { return true; }, kCloudWait));
    }
    const auto cut = std::chrono::steady_clock::now();
    client.cancel();
    request.join();

    EXPECT_LT(std::chrono::steady_clock::now() - cut, std::chrono::seconds(30));
    EXPECT_FALSE(answer.answered);
    EXPECT_TRUE(answer.cancelled);
    EXPECT_EQ(client.socketsInFlight(), 0u);
    EXPECT_TRUE(client.cancelled());
    // A cancel is final: the client stays cancelled, and a new post() comes back marked cancelled
    // without sending anything.
    const CloudAnswer later = client.post("/x", "text/plain", "b");
    EXPECT_TRUE(later.cancelled);
    EXPECT_FALSE(later.answered);
    EXPECT_EQ(site.sim().requestCount(), peer.reachesServer ? 1u : 0u)
        << "the later one is not sent";
  }
}

// A cut of a socket that is not connecting yet does not keep its connect
// from starting; the request must still end at once.
TEST(CloudClientCancelTest, ACancelBetweenTheSocketsCreationAndItsConnectStillEndsTheRequest) {
  testing_support::DeafListener deaf;
  ASSERT_TRUE(deaf.ready());
  CloudSite site;  // for its CA
  ASSERT_TRUE(site.ready());
  CloudClientOptions options = site.options();
  options.baseUrl = "https://127.0.0.1:" + std::to_string(deaf.port());
  options.connectTimeout = std::chrono::minutes(5);
  options.writeTimeout = std::chrono::minutes(5);
  // The hook must be in the options before the client exists, so it captures this pointer by
  // reference and finds it filled in when post() runs.
  CloudClient* client = nullptr;
  // Placing the cancel in the hook hits the gap between creation and connect on each run, which a
  // second thread could do just by luck.
  options.beforeConnect = [&client] { client->cancel(); };
  CloudClient cancelling(options);
  client = &cancelling;

  const auto begin = std::chrono::steady_clock::now();
  const CloudAnswer answer = cancelling.post("/x", "text/plain", "b");

  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_TRUE(answer.cancelled);
  EXPECT_FALSE(answer.answered);
}

TEST(CloudClientCancelTest, AnAnswerOrAFailureBeforeTheCancelIsNotMarkedCancelled) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  site.sim().setReply("/x", CloudReply::answer(200, "ok"));
  CloudClient client(site.options());
  const CloudAnswer answer = client.post("/x", "text/plain", "b");
  EXPECT_TRUE(answer.answered);
  EXPECT_FALSE(answer.cancelled);
  EXPECT_EQ(client.socketsInFlight(), 0u) << "a request's sockets go with it";

  CloudReply cut;
  cut.drop = true;
  site.sim().setReply("/cut", cut);
  // The dropped connection ends unanswered yet not cancelled, so a caller can tell a fault of the
  // cloud's from its own stop, as the charge configuration fetch does in its log lines.
  const CloudAnswer failed = client.post("/cut", "text/plain", "b");
  EXPECT_FALSE(failed.answered);
  EXPECT_FALSE(failed.cancelled);
}

}  // namespace
