// The dashboard's files behind a real control server: what each path
// answers, the header lines that keep the page to itself, and the page's
// promise of no inline script or style (the policy would block them).
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <regex>
#include <string>

#include "service/control/control_server.h"
#include "service/control/dashboard_routes.h"
#include "service/control/ui_files.h"
#include "tests/support/log_capture.h"

namespace {

// Starts a new server with the dashboard's routes for each test and stops it afterwards. mLog is
// declared before mServer, so the capture is in place before the server exists and outlives it.
class DashboardRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ControlOptions options;
    options.port = 0;
    mServer = std::make_unique<ControlServer>(options);
    // The routes are added before start(), so the first request already finds them.
    AddDashboardRoutes(*mServer);
    ASSERT_TRUE(mServer->start());
  }
  void TearDown() override { mServer->stop(); }

  // Uses a new client, and so a new connection, for each request; no case depends on what an
  // earlier one left open. An empty result means that no answer came, so the tests assert it
  // before they read a status.
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", mServer->port());
    client.set_tcp_nodelay(true);
    return client.Get(path, headers);
  }

  testing_support::LogCapture mLog;
  std::unique_ptr<ControlServer> mServer;
};

// Looks the file up in the embedded set, so a body can be compared with its source. An unknown
// name gives an empty string, which callers must rule out before they conclude anything from it.
std::string FileText(std::string_view name) {
  for (const EmbeddedFile& file : EmbeddedUiFiles()) {
    if (file.name == name) return std::string(file.bytes);
  }
  return {};
}

TEST_F(DashboardRoutesTest, EachFileIsServedWithItsTypeAndThePagesHeaderLines) {
  struct Case {
    const char* path;
    const char* file;
    const char* contentType;
  };
  // The page itself is served at "/", with or without a query; the files it loads are under /ui/.
  const Case cases[] = {
      {.path = "/", .file = "index.html", .contentType = "text/html; charset=utf-8"},
      {.path = "/?lang=en", .file = "index.html", .contentType = "text/html; charset=utf-8"},
      {.path = "/ui/app.js", .file = "app.js", .contentType = "text/javascript; charset=utf-8"},
      {.path = "/ui/app.css", .file = "app.css", .contentType = "text/css; charset=utf-8"},
      {.path = "/ui/icon.svg", .file = "icon.svg", .contentType = "image/svg+xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = get(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), c.contentType);
    EXPECT_EQ(result->get_header_value("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(result->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
    // Needed beside the comparison below: an empty answer would equal the empty text of a name
    // that is not embedded.
    EXPECT_FALSE(result->body.empty());
    EXPECT_EQ(result->body, FileText(c.file));
  }
}

TEST_F(DashboardRoutesTest, OtherNamesAndTheRulesOfThePortAnswerAsForEveryRoute) {
  struct Case {
    const char* name;
    const char* path;
    httplib::Headers headers;
    int status;
  };
  // The page has one address only, so its file name under /ui/ is unknown, and a path with ".." is
  // not folded into the file it would lead to. The last three ask for paths that exist, so their
  // 403 comes from the headers.
  const Case cases[] = {
      {.name = "unknown file", .path = "/ui/nope.js", .headers = {}, .status = 404},
      {.name = "the page by its file name", .path = "/ui/index.html", .headers = {}, .status = 404},
      {.name = "a folder above", .path = "/ui/../ui/app.js", .headers = {}, .status = 404},
      {.name = "another site's page", .path = "/", .headers = {{"Origin", "http://example.com"}}, .status = 403},
      {.name = "another site's frame", .path = "/ui/app.js",
       .headers = {{"Sec-Fetch-Site", "cross-site"}}, .status = 403},
      {.name = "a name that points anywhere", .path = "/", .headers = {{"Host", "example.com"}}, .status = 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = get(c.path, c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    // The page's header lines belong to the served files and do not appear on refusals.
    EXPECT_TRUE(result->get_header_value("Content-Security-Policy").empty());
  }
}

// The policy forbids inline script and style: the page holds none, and
// loads only this port's own files.
TEST(DashboardFiles, ThePageHoldsNoInlineScriptOrStyleAndNothingFromElsewhere) {
  const std::string page = FileText("index.html");
  // Without this, a missing page would pass every search below.
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos);
  // Finds a script tag with no src= before its closing bracket: <script> matches, <script
  // src="/ui/app.js"> does not.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<script(?![^>]*\bsrc=)[^>]*>)")));
  // Finds inline handlers, such as onclick= after a space or a line break.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+=)")));
  EXPECT_FALSE(std::regex_search(page, std::regex(R"((src|href)="(https?:)?//)")));
  // Data reaches the page as text only.
  EXPECT_EQ(FileText("app.js").find("innerHTML"), std::string::npos);
  EXPECT_EQ(FileText("app.css").find("url("), std::string::npos);
}

}  // namespace
