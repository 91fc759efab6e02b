// The base URL and the redirect rules as text: which addresses the client
// takes, and where a Location may lead.
#include "service/cloud/cloud_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Tests the URL rules as functions on text, with no network. ParseCloudBaseUrl takes a configured
// address apart into host and port, ResolveRedirect decides whether a Location stays on the
// current origin and gives the next target, and RedirectOrigin cuts a Location down to its origin
// or scheme. Most tests are tables of input and expected result, and the refused inputs matter as
// much as the accepted ones.
struct UrlCase {
  std::string url;
  bool valid;
  std::string host;
  int port;
};

TEST(CloudBaseUrlTest, AcceptsOnlyHttpsHostAndPort) {
  // Without a port the result is 443, and the host keeps its case. A single closing slash is
  // accepted, while a path, a query or a user name is refused.
  const std::vector<UrlCase> cases = {
      {"https://cloud.example.com", true, "cloud.example.com", 443},
      {"https://10.1.2.3:8443", true, "10.1.2.3", 8443},
      {"HTTPS://Cloud-1.example:443/", true, "Cloud-1.example", 443},
      {"", false, "", 0},
      {"http://cloud.example.com", false, "", 0},
      {"https://", false, "", 0},
      {"https://:443", false, "", 0},
      {"https://cloud.example.com/api", false, "", 0},
      {"https://cloud.example.com:0", false, "", 0},
      {"https://cloud.example.com:65536", false, "", 0},
      {"https://cloud.example.com:44x", false, "", 0},
      {"https://user@cloud.example.com", false, "", 0},
      {"https://cloud.example.com?x=1", false, "", 0},
  };
  for (const UrlCase& c : cases) {
    std::string host;
    int port = 0;
    EXPECT_EQ(ParseCloudBaseUrl(c.url, &host, &port), c.valid) << c.url;
    if (c.valid) {
      EXPECT_EQ(host, c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
    }
  }
}

TEST(CloudBaseUrlTest, EdgesOfHostAndPortAndNothingSetWhenRefused) {
  // 65535 is the highest port, and leading zeros do not count, so 00443 reads as 443. The last row
  // gives its length, 26, to keep the zero byte inside the string; the literal alone would end
  // after "cloud".
  const std::vector<UrlCase> cases = {
      {"https://cloud.example.com:65535", true, "cloud.example.com", 65535},
      {"https://cloud.example.com:00443", true, "cloud.example.com", 443},
      {"https://under_score.example:1/", true, "under_score.example", 1},
      {"https://cloud.example.com//", false, "", 0},
      {"https://cloud.example.com:", false, "", 0},
      {"https://cloud.example.com:-1", false, "", 0},
      {"https://cloud.example.com:100000", false, "", 0},
      {"https://[::1]:443", false, "", 0},
      {"https://cloud example.com", false, "", 0},
      {" https://cloud.example.com", false, "", 0},
      {"https:/cloud.example.com", false, "", 0},
      {std::string("https://cloud\0.example.com", 26), false, "", 0},
  };
  for (const UrlCase& c : cases) {
    // Values that no row expects, so a refused address that still wrote an output shows up.
    std::string host = "untouched";
    int port = -7;
    EXPECT_EQ(ParseCloudBaseUrl(c.url, &host, &port), c.valid) << c.url;
    EXPECT_EQ(host, c.valid ? c.host : "untouched") << c.url;
    EXPECT_EQ(port, c.valid ? c.port : -7) << c.url;
  }
}

struct RedirectCase {
  std::string location;
  std::optional<std::string> path;  // nothing: refused
};

TEST(CloudRedirectTest, StaysOnTheOriginOrIsRefused) {
  const CloudTarget current{"cloud.example", 8443, "/api/v1/jf_conf"};
  const std::vector<RedirectCase> cases = {
      {"/moved/here", "/moved/here"},
      {"again", "/api/v1/again"},
      {"/c?u=https://elsewhere:1/", "/c?u=https://elsewhere:1/"},
      {"https://cloud.example:8443/a", "/a"},
      {"HTTPS://CLOUD.Example:8443/a?b=c", "/a?b=c"},
      {"https://cloud.example:8443", "/"},
      {"//cloud.example:8443/b", "/b"},
      {"https://cloud.example/a", std::nullopt},  // port 443
      {"https://other.example:8443/a", std::nullopt},
      {"//other.example:8443/a?token=t", std::nullopt},
      {"http://cloud.example:8443/a", std::nullopt},
      {"ftp:there", std::nullopt},
      {"javascript:x", std::nullopt},
      {"https://user@cloud.example:8443/", std::nullopt},
      {"https://cloud.example:8443?x=1", std::nullopt},
      {"https://:8443/a", std::nullopt},
      {"https:///a", std::nullopt},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.location);
    const std::optional<CloudTarget> next = ResolveRedirect(current, c.location);
    ASSERT_EQ(next.has_value(), c.path.has_value());
    if (!next) continue;
    EXPECT_EQ(next->path, *c.path);
    // CLOUD.Example matches without regard to case, but the spelling carried on is the current
    // one.
    EXPECT_EQ(next->host, current.host) << "the host as configured";
    EXPECT_EQ(next->port, current.port);
  }
}

TEST(CloudRedirectTest, ARelativeReferenceOnAPathWithoutASlashStartsAtTheRoot) {
  // With no slash to cut after, the whole path is replaced and a leading slash added, which keeps
  // the result an absolute path.
  const std::optional<CloudTarget> next = ResolveRedirect(CloudTarget{"h", 443, "x"}, "y");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->path, "/y");
}

TEST(CloudRedirectTest, TheOriginNamedIsWhatPrecedesThePath) {
  // An https or // Location gives everything up to the path, so the query token=t of the third row
  // is left out. Other schemes give the scheme and its colon, and a plain path gives nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h:1/there", "https://h:1"},
      {"https://h:1", "https://h:1"},
      {"//h:1/there?token=t", "//h:1"},
      {"http://h:1/there", "http:"},
      {"ftp:there", "ftp:"},
      {"/relative", ""},
      {"again", ""},
      {"1http://h/", ""},  // a scheme starts with a letter
      {"", ""},
  };
  for (const auto& [location, origin] : cases) {
    EXPECT_EQ(RedirectOrigin(location), origin) << location;
  }
}

}  // namespace
