// The cloud simulator and its test CA, checked with a plain HTTPS client.
#include "sim/cloud/cloud_simulator.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/codec.h"
#include "sim/cloud/test_ca.h"
#include "tests/support/temp_dir.h"

namespace {

using kqsim::CloudReply;
using kqsim::CloudRequestRecord;
using kqsim::CloudSimulator;
using testing_support::TempDir;

// Limit for waits that are expected to succeed; the wait meant to time out passes its own 50 ms.
constexpr auto kWait = std::chrono::seconds(5);

// Gives null when the file cannot be opened or holds no PEM certificate, so callers check before
// use. The deleter is part of the type because X509 objects must be released with X509_free.
std::unique_ptr<X509, decltype(&X509_free)> ReadCertificate(const std::filesystem::path& path) {
  BIO* file = BIO_new_file(path.u8string().c_str(), "r");
  X509* certificate = file ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr) : nullptr;
  // BIO_free accepts null, so the failed open needs no branch of its own.
  BIO_free(file);
  return {certificate, &X509_free};
}

// Whether the CA in caFile issued the certificate in certFile.
bool Verifies(const std::filesystem::path& caFile, const std::filesystem::path& certFile) {
  auto ca = ReadCertificate(caFile);
  auto leaf = ReadCertificate(certFile);
  if (!ca || !leaf) return false;
  // The store holds nothing but this one CA, so the system's root certificates cannot make a
  // foreign leaf pass.
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, and the unique_ptr still releases the caller's.
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // The null argument means no intermediate certificates are offered, so the leaf has to chain
  // directly to the CA.
  X509_STORE_CTX_init(context, store, leaf.get(), nullptr);
  // Failure can be 0 or negative, hence the comparison with 1 and not a plain truth test.
  const bool ok = X509_verify_cert(context) == 1;
  // The context refers to the store and the leaf, so it is freed before them.
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return ok;
}

TEST(TestPkiTest, ServerCertificateCarriesTheNamesAndChainsToItsOwnCa) {
  TempDir dir;
  kqsim::TestPki pki;
  kqsim::TestPki other;
  ASSERT_TRUE(kqsim::WriteTestPki(dir.path() / "a", {"127.0.0.1", "cloud.test", "::1"}, &pki));
  ASSERT_TRUE(kqsim::WriteTestPki(dir.path() / "b", {"cloud.test"}, &other));

  EXPECT_TRUE(Verifies(pki.caFile, pki.certFile));
  // Each WriteTestPki call creates a separate CA, so a leaf from the first must not verify against
  // the second.
  EXPECT_FALSE(Verifies(other.caFile, pki.certFile));
  auto server = ReadCertificate(pki.certFile);
  ASSERT_TRUE(server);
  // Addresses are matched against the certificate's IP entries and host names against its DNS
  // entries, so each kind needs its own check. These functions return 1 for a match and 0 or a
  // negative value otherwise, which is why the names left out are tested with NE.
  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(server.get(), "cloud.test", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(server.get(), "127.0.0.2", 0), 1);

  std::string why;
  // An empty name list is refused and the reason is reported through the last argument.
  EXPECT_FALSE(kqsim::WriteTestPki(dir.path() / "c", {}, &pki, &why));
  EXPECT_FALSE(why.empty());
}

// Gives each test its own CA, certificate directory and running simulator, plus a client that
// trusts only that CA. Members are destroyed in reverse order, so the simulator goes away before
// the directory that holds its key and certificate.
class CloudSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kqsim::WriteTestPki(mDir.path(), {"127.0.0.1"}, &mPki));
    kqsim::CloudOptions options;
    options.certFile = mPki.certFile.string();
    options.keyFile = mPki.keyFile.string();
    options.nid = "1001";
    options.token = "tk";
    mSim = std::make_unique<CloudSimulator>(options);
    std::string why;
    ASSERT_TRUE(mSim->start(&why)) << why;
  }

  // A client that checks the simulator's certificate and follows nothing.
  std::unique_ptr<httplib::SSLClient> client() const {
    auto result = std::make_unique<httplib::SSLClient>("127.0.0.1", mSim->port());
    result->set_ca_cert_path(mPki.caFile.u8string());
    result->enable_server_certificate_verification(true);
    result->set_tcp_nodelay(true);
    result->set_read_timeout(5, 0);
    return result;
  }
  // Every call makes a new client and connection, so tests may also post from another thread. The
  // result is false only when no HTTP response arrived; a 404 or 503 still counts as true.
  httplib::Result post(const std::string& path, const std::string& body,
                       const httplib::Headers& headers = {}) const {
    return client()->Post(path.c_str(), headers, body, "application/json");
  }

  TempDir mDir;
  kqsim::TestPki mPki;
  std::unique_ptr<CloudSimulator> mSim;
};

TEST_F(CloudSimulatorTest, AnswersTheThreePathsByDefaultAndRecordsEveryRequest) {
  // The sign value is wrong here and the answer is still 200: a failed check shows in the record,
  // not in the reply.
  const auto config = post(kqsim::kCloudConfigPath, "nid=1&time=2&token=3&sign=4");
  const auto spend = post(kqsim::kCloudSpendPath, "{}", {{"nid", "1001"}, {"token", "tk"}});
  const auto charged = post(kqsim::kCloudChargedPath, "{}");
  const auto other = post("/elsewhere", "x");

  ASSERT_TRUE(config && spend && charged && other);
  EXPECT_EQ(config->status, 200);
  EXPECT_EQ(config->body, R"({"flag":1,"msg":"1,2,3"})");
  EXPECT_EQ(spend->body, R"({"status":200})");
  EXPECT_EQ(charged->body, R"({"status":200})");
  EXPECT_EQ(other->status, 404);
  const std::vector<CloudRequestRecord> records = mSim->requests();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].method, "POST");
  EXPECT_EQ(records[1].path, kqsim::kCloudSpendPath);
  EXPECT_EQ(records[1].body, "{}");
  // Header lookup ignores case: the request sent "nid".
  EXPECT_EQ(records[1].header("NID"), "1001");
  EXPECT_EQ(records[1].header("content-type"), "application/json");
  EXPECT_EQ(records[3].path, "/elsewhere");
}

TEST_F(CloudSimulatorTest, WaitForRequestFindsLaterOnesAndTimesOut) {
  ASSERT_TRUE(post("/a", "1"));
  // The second request comes from another thread because the wait below blocks this one. It may
  // arrive before or after the wait begins, and both must work.
  auto later = std::async(std::launch::async, [this] { return bool(post("/b", "2")); });
  const auto found = mSim->waitForRequest(
      [](const CloudRequestRecord& record) { return record.path == "/b"; }, kWait);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->body, "2");
  EXPECT_TRUE(later.get());
  // The last argument skips the first two records. Both requests are already in, so even a
  // predicate that accepts everything finds nothing and the wait runs out.
  EXPECT_FALSE(mSim->waitForRequest([](const CloudRequestRecord&) { return true; },
                                    std::chrono::milliseconds(50), 2));
}

struct ConfigBodyCase {
  std::string body;
  bool signatureOk;
  bool identityOk;
};

// Builds a correctly signed body. The signed text uses "=>" and no separators, unlike the form
// body: for 1001, 9 and tk it is "nid=>1001time=>9token=>tk", and its MD5 in hex becomes sign.
std::string Signed(const std::string& nid, const std::string& time, const std::string& token) {
  const std::string text = "nid=>" + nid + "time=>" + time + "token=>" + token;
  return "nid=" + nid + "&time=" + time + "&token=" + token + "&sign=" + Md5Hex(text.data(), text.size());
}

TEST(CloudConfigCheckTest, SignatureAndIdentityAreJudgedApart) {
  // A valid signature over the wrong nid or token passes only the first check. An extra character
  // on the sign, or no sign at all, fails only the first. An empty body fails both.
  const std::vector<ConfigBodyCase> cases = {
      {Signed("1001", "1700000000", "tk"), true, true},
      {Signed("1001", "1700000000", "other"), true, false},
      {Signed("1002", "5", "tk"), true, false},
      {Signed("", "5", ""), true, false},
      {Signed("1001", "1700000000", "tk") + "0", false, true},
      {"nid=1001&time=1700000000&token=tk", false, true},
      {"", false, false},
  };
  for (const ConfigBodyCase& c : cases) {
    // Both flags start as the opposite of what is expected, so a result the function never writes
    // fails the test.
    bool signatureOk = !c.signatureOk;
    bool identityOk = !c.identityOk;
    kqsim::CheckConfigBody(c.body, "1001", "tk", &signatureOk, &identityOk);
    EXPECT_EQ(signatureOk, c.signatureOk) << c.body;
    EXPECT_EQ(identityOk, c.identityOk) << c.body;
  }
}

TEST_F(CloudSimulatorTest, RecordsJudgeTheFetchAndTheConfirmationFields) {
  ASSERT_TRUE(post(kqsim::kCloudConfigPath, Signed("1001", "9", "tk")));
  ASSERT_TRUE(post(kqsim::kCloudConfigPath, Signed("1001", "9", "tk") + "x"));
  ASSERT_TRUE(post(kqsim::kCloudSpendPath, "{}", {{"nid", "1001"}, {"token", "tk"}}));
  ASSERT_TRUE(post(kqsim::kCloudChargedPath, "{}", {{"nid", "1001"}, {"token", "bad"}}));
  ASSERT_TRUE(post(kqsim::kCloudChargedPath, "{}", {{"nid", "1001"}}));
  // The new identity applies only to requests that arrive afterwards; the first record below keeps
  // the verdict it got under the old one. Empty headers then match the empty identity.
  mSim->setIdentity("", "");  // before the relay's token message
  ASSERT_TRUE(post(kqsim::kCloudChargedPath, "{}", {{"nid", ""}, {"token", ""}}));

  const std::vector<CloudRequestRecord> records = mSim->requests();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_TRUE(records[0].signatureOk && records[0].identityOk);
  EXPECT_FALSE(records[1].signatureOk);
  EXPECT_TRUE(records[2].identityOk);
  EXPECT_FALSE(records[3].identityOk);
  EXPECT_FALSE(records[4].identityOk);
  EXPECT_TRUE(records[5].identityOk);
}

TEST_F(CloudSimulatorTest, AnswersAsToldPerPath) {
  mSim->setReply(kqsim::kCloudSpendPath, CloudReply::answer(503, "busy"));
  mSim->setReply(kqsim::kCloudChargedPath, CloudReply::redirect("https://127.0.0.1/else", 308));
  CloudReply late = CloudReply::answer(200, "late");
  late.delay = std::chrono::milliseconds(300);
  mSim->setReply("/late", late);
  CloudReply cut;
  cut.drop = true;
  mSim->setReply(kqsim::kCloudConfigPath, cut);

  const auto busy = post(kqsim::kCloudSpendPath, "{}");
  const auto moved = post(kqsim::kCloudChargedPath, "{}");
  // The measured time includes connecting, so only the lower bound of 300 ms can be checked.
  const auto begin = std::chrono::steady_clock::now();
  const auto slow = post("/late", "{}");
  const auto waited = std::chrono::steady_clock::now() - begin;
  const auto dropped = post(kqsim::kCloudConfigPath, "x");

  ASSERT_TRUE(busy && moved && slow);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy");
  EXPECT_EQ(moved->status, 308);
  EXPECT_EQ(moved->get_header_value("Location"), "https://127.0.0.1/else");
  EXPECT_EQ(slow->body, "late");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_FALSE(dropped);
  EXPECT_EQ(mSim->requestCount(), 4u);  // the dropped one is recorded too

  // Resetting a path brings back its built-in behaviour: the spend path answers 200 again, while
  // "/late" has none and becomes a 404.
  mSim->resetReply(kqsim::kCloudSpendPath);
  mSim->resetReply("/late");
  EXPECT_EQ(post(kqsim::kCloudSpendPath, "{}")->status, 200);
  EXPECT_EQ(post("/late", "{}")->status, 404);
  EXPECT_FALSE(post(kqsim::kCloudConfigPath, "x"));  // still dropped
  mSim->resetReplies();
  EXPECT_EQ(post(kqsim::kCloudConfigPath, "x")->status, 200);
}

TEST_F(CloudSimulatorTest, StopCutsADelayedAnswerShortAndStartUsesThePortAgain) {
  CloudReply late = CloudReply::answer(200, "late");
  late.delay = std::chrono::seconds(60);
  mSim->setReply("/late", late);
  auto pending = std::async(std::launch::async, [this] { return bool(post("/late", "{}")); });
  // Stopping must wait until the simulator holds the request; otherwise it could hit the client
  // while still connecting and no delayed answer would be interrupted.
  ASSERT_TRUE(mSim->waitForRequest([](const CloudRequestRecord& r) { return r.path == "/late"; }, kWait));
  const std::uint16_t port = mSim->port();

  mSim->stop();

  EXPECT_FALSE(pending.get());
  EXPECT_FALSE(mSim->running());
  ASSERT_TRUE(mSim->start());
  EXPECT_EQ(mSim->port(), port);
  const auto answer = post(kqsim::kCloudSpendPath, "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The records survive the restart: the interrupted request and the one after it.
  EXPECT_EQ(mSim->requestCount(), 2u);
}

}  // namespace
