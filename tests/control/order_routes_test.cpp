// The order routes behind a real control server, on a real journal file:
// parameters and refusals, paging across a page boundary, masking, the
// export's byte-order mark, quoting and pages, confirm now and its Origin
// rule.
#include "service/control/order_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/fake_env.h"
#include "service/control/control_server.h"
#include "service/journal/database_manager.h"
#include "service/tasks/order_confirmer.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::time_t kStart = 1767225600;  // 2026-01-01T00:00:00Z

// Answers as the test sets it and records what it was asked.
class FakeConfirmer final : public OrderConfirmer {
 public:
  std::optional<LateConfirmationState> lateConfirmation(const UnconfirmedOrder&) override {
    return late;
  }
  ConfirmStart confirmNow(const UnconfirmedOrder& order) override {
    std::lock_guard<std::mutex> hold(mLock);
    asked.push_back(order.sn + "/" + order.card);
    return start;
  }
  std::vector<std::string> askedSoFar() {
    std::lock_guard<std::mutex> hold(mLock);
    return asked;
  }

  std::optional<LateConfirmationState> late;
  ConfirmStart start = ConfirmStart::kQueued;

 private:
  std::mutex mLock;
  std::vector<std::string> asked;
};

class OrderRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mEnv.setWall(kStart);
    DatabaseManager::Options options;
    options.env = &mEnv;
    options.syncEvery = options.firstBackup = options.backupEvery = std::chrono::hours(1);
    mJournal.emplace(mDir.path() / "bin", options);
    ASSERT_TRUE(mJournal->start());
    ControlOptions control;
    control.port = 0;
    mServer.emplace(control);
    AddOrderRoutes(*mServer, *mJournal, mConfirmer);
    ASSERT_TRUE(mServer->start());
  }
  void TearDown() override {
    mServer->stop();
    mJournal->close();
  }

  void add(const std::string& sn, std::time_t second, int state = 2, const std::string& card = "",
           const std::string& text = "ok", const std::string& command = "cwfzc") {
    mEnv.setWall(kStart + second);
    ASSERT_EQ(mJournal->addOrder(OrderRecord{100, 5, command, sn, "PC-1", "192.168.1.20"}), 0);
    if (!card.empty()) {
      ASSERT_EQ(mJournal->updateOrderCard(sn, card), 0);
    }
    if (state != 0) {
      ASSERT_EQ(mJournal->updateOrderState(sn, state, text), 0);
    }
  }

  httplib::Client client() {
    httplib::Client client("127.0.0.1", mServer->port());
    client.set_url_encode(false);  // the paths are written coded
    return client;
  }

  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    return client().Get(path.c_str(), headers);
  }

  httplib::Result post(const std::string& path, const httplib::Headers& headers = {}) {
    return client().Post(path.c_str(), headers, "", "text/plain");
  }

  static Json::Value Body(const httplib::Result& result) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(result->body, &value)) << result->body;
    return value;
  }

  testing_support::TempDir mDir;
  platform::FakeEnv mEnv;
  std::optional<DatabaseManager> mJournal;
  std::optional<ControlServer> mServer;
  FakeConfirmer mConfirmer;
};

struct RefusalCase {
  const char* path;
  int status;
  const char* error;
};

TEST_F(OrderRoutesTest, BadParametersGet400WithWhichAndWhy) {
  const RefusalCase cases[] = {
      {"/orders?state=5", 400, "state: not 0, 1 or 2"},
      {"/orders?command=refund", 400, "command: not cspkk, cwfzc or cwfpj"},
      {"/orders?since=soon", 400, "since: not an ISO-8601 time nor seconds since 1970"},
      {"/orders?limit=0", 400, "limit: not a number from 1 to 500"},
      {"/orders?limit=501", 400, "limit: not a number from 1 to 500"},
      {"/orders?before=zz", 400, "before: not a cursor of this list"},
      {"/orders?sort=sn", 400, "sort: unknown parameter"},
      {"/orders.csv?limit=5", 400, "limit: unknown parameter"},
      {"/orders.csv?until=2026-02-30", 400, "until: not an ISO-8601 time nor seconds since 1970"},
      {"/orders/none", 404, "no such order"},
  };
  for (const RefusalCase& c : cases) {
    const auto result = get(c.path);
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.path;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << c.path;
    EXPECT_EQ(Body(result)["error"].asString(), c.error) << c.path;
  }
}

TEST_F(OrderRoutesTest, PagesFollowTheirCursorAcrossABoundary) {
  // Five orders of one second, so that a page ends among them.
  for (const char* sn : {"d", "b", "e", "a", "c"}) add(sn, 30);
  add("old", 10);
  add("new", 40);
  std::vector<std::string> seen;
  std::string path = "/orders?limit=3";
  for (int page = 0; page < 5; ++page) {
    const auto result = get(path);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const Json::Value body = Body(result);
    for (const Json::Value& order : body["orders"]) seen.push_back(order["sn"].asString());
    if (body["next"].isNull()) break;
    EXPECT_EQ(body["orders"].size(), 3u);
    path = "/orders?limit=3&before=" + body["next"].asString();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"new", "e", "d", "c", "b", "a", "old"}));
  // A page that ends with the last order says that none follows.
  const Json::Value exact = Body(get("/orders?limit=7"));
  EXPECT_EQ(exact["orders"].size(), 7u);
  EXPECT_TRUE(exact["next"].isNull());
}

TEST_F(OrderRoutesTest, FiltersOfTheQueryReachTheJournal) {
  add("s1", 1, 1, "", "pending", "cspkk");
  add("s2", 2, 2, "", "ok", "cspkk");
  add("s3", 3, 2, "", "ok", "cwfpj");
  auto sns = [this](const std::string& path) {
    std::string joined;
    const Json::Value body = Body(get(path));
    for (const Json::Value& order : body["orders"]) joined += order["sn"].asString() + " ";
    return joined;
  };
  EXPECT_EQ(sns("/orders"), "s3 s2 s1 ");
  EXPECT_EQ(sns("/orders?state=1"), "s1 ");
  EXPECT_EQ(sns("/orders?command=cspkk&state=2"), "s2 ");
  EXPECT_EQ(sns("/orders?since=2026-01-01T00:00:02Z&until=" + std::to_string(kStart + 2)), "s2 ");
}

TEST_F(OrderRoutesTest, OneOrderByItsPercentDecodedSerialNumberWithTheCardMasked) {
  add("A 1/2", 5, 1, "0012345678", "云端确认失败");
  const auto result = get("/orders/A%201%2F2");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  EXPECT_EQ(result->body.find("0012345678"), std::string::npos);
  const Json::Value order = Body(result)["order"];
  EXPECT_EQ(order["sn"].asString(), "A 1/2");
  EXPECT_EQ(order["card"].asString(), "******5678");
  EXPECT_EQ(order["state"].asInt(), 1);
  EXPECT_EQ(order["text"].asString(), "云端确认失败");
  EXPECT_EQ(order["created"].asString(), "2026-01-01T00:00:05Z");
  EXPECT_FALSE(Body(result).isMember("late_confirmation")) << "late confirmations off";
  EXPECT_EQ(get("/orders/a%201%2F2")->status, 404);
  EXPECT_EQ(get("/orders/A%201%2F2%20")->status, 404);

  mConfirmer.late = LateConfirmationState{2, kStart + 600};
  const Json::Value late = Body(get("/orders/A%201%2F2"))["late_confirmation"];
  EXPECT_EQ(late["attempts"].asInt(), 2);
  EXPECT_EQ(late["next"].asString(), "2026-01-01T00:10:00Z");
  mConfirmer.late = LateConfirmationState{3, std::nullopt};
  EXPECT_TRUE(Body(get("/orders/A%201%2F2"))["late_confirmation"]["next"].isNull());
  add("done", 6, 2);
  EXPECT_FALSE(Body(get("/orders/done")).isMember("late_confirmation")) << "state 2";
}

TEST_F(OrderRoutesTest, TheExportHasTheMarkTheHeaderQuotedTextsAndEveryPage) {
  add("q", 1, 2, "0012345678", "a,b \"c\"\nd");
  // More than one page of the export.
  for (int i = 0; i < 1203; ++i) add("n" + std::to_string(i), 2 + i / 100);
  const auto result = get("/orders.csv");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(result->get_header_value("Transfer-Encoding"), "chunked");
  const std::string& csv = result->body;
  const std::string head = "\xEF\xBB\xBFsn,command,host,ip,som,reward,state,text,card,created,updated\r\n";
  ASSERT_EQ(csv.compare(0, head.size(), head), 0);
  EXPECT_EQ(csv.find("0012345678"), std::string::npos);
  const std::string last =
      "q,cwfzc,PC-1,192.168.1.20,100,5,2,\"a,b \"\"c\"\"\nd\",******5678,"
      "2026-01-01T00:00:01Z,2026-01-01T00:00:01Z\r\n";
  ASSERT_GE(csv.size(), last.size());
  EXPECT_EQ(csv.substr(csv.size() - last.size()), last);
  std::size_t records = 0;
  for (std::size_t at = 0; (at = csv.find("\r\n", at)) != std::string::npos; at += 2) ++records;
  EXPECT_EQ(records, 1u + 1203u + 1u);
  const auto filtered = get("/orders.csv?state=1");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->body, head);
}

TEST_F(OrderRoutesTest, ConfirmNowQueuesAStateOneOrderOnly) {
  add("pending", 1, 1, "0012345678", "云端确认失败");
  add("settled", 2, 2);
  struct Case {
    const char* path;
    ConfirmStart start;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/orders/pending/confirm", ConfirmStart::kQueued, 202, R"({"queued":true})"},
      {"/orders/pending/confirm", ConfirmStart::kRunning, 409,
       R"({"error":"a task or confirmation of the order still runs"})"},
      {"/orders/settled/confirm", ConfirmStart::kQueued, 409, R"({"error":"the order is not in state 1"})"},
      {"/orders/unknown/confirm", ConfirmStart::kQueued, 404, R"({"error":"no such order"})"},
      {"/orders/pending/other", ConfirmStart::kQueued, 404, ""},
  };
  for (const Case& c : cases) {
    mConfirmer.start = c.start;
    const auto result = post(c.path);
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.path;
    EXPECT_EQ(result->body, c.body) << c.path;
  }
  // The confirmation is handed the order as the journal holds it.
  EXPECT_EQ(mConfirmer.askedSoFar(),
            (std::vector<std::string>{"pending/0012345678", "pending/0012345678"}));
  EXPECT_EQ(get("/orders/pending/confirm")->status, 404) << "GET reads no such order";
}

TEST_F(OrderRoutesTest, ConfirmNowTakesTheServicesOwnPageButNoOtherOrigin) {
  add("pending", 1, 1);
  const std::string own = "http://127.0.0.1:" + std::to_string(mServer->port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no Origin (a program)", {}, 202},
      {"the own page", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 202},
      {"another site", {{"Origin", "http://example.com"}}, 403},
      {"another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"a file", {{"Origin", "null"}}, 403},
      {"https", {{"Origin", "https://127.0.0.1:" + std::to_string(mServer->port())}}, 403},
      // A name that merely points here (DNS rebinding) is no own origin.
      {"another name", {{"Host", "shop.example"}, {"Origin", "http://shop.example"}}, 403},
  };
  for (const Case& c : cases) {
    const auto result = post("/orders/pending/confirm", c.headers);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, c.status) << c.name;
  }
  // Nowhere else: the other routes keep refusing every Origin.
  const auto read = get("/orders", {{"Origin", own}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 403);
}

}  // namespace
