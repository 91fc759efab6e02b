#include "service/control/peer_allow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake_env.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;

struct PeerCase {
  const char* peer;
  bool allowed;
};

TEST(PeerAllowList, LoopbackListedAddressesAndRanges) {
  const PeerAllowList list({"192.168.1.20", "10.1.0.0/16", "fd00:1::/32", "2001:db8::7",
                            "::ffff:172.16.0.0/108"});
  const PeerCase cases[] = {
      {"127.0.0.1", true},           {"127.8.9.10", true},
      {"::1", true},                 {"::ffff:127.0.0.1", true},
      {"192.168.1.20", true},        {"::ffff:192.168.1.20", true},
      {"192.168.1.21", false},       {"10.1.255.254", true},
      {"10.2.0.1", false},           {"::ffff:10.1.3.4", true},
      {"fd00:1:ffff::1", true},      {"fd00:2::1", false},
      {"2001:db8::7", true},         {"2001:db8::8", false},
      {"172.16.9.9", true},          {"172.32.0.1", false},
      {"fe80::1%eth0", false},       {"0.0.0.0", false},
      {"", false},                   {"not an address", false},
      {"192.168.1.20:5000", false},  {"[::1]:80", false},
      {"127.1", false},              {"192.168.1.20 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.allows(c.peer), c.allowed) << c.peer;
}

TEST(PeerAllowList, EmptyListServesLoopbackOnly) {
  const PeerAllowList list({});
  EXPECT_TRUE(list.allows("127.0.0.1"));
  EXPECT_TRUE(list.allows("::1"));
  EXPECT_FALSE(list.allows("192.168.1.2"));
  EXPECT_FALSE(list.allows("::2"));
}

TEST(PeerAllowList, UnreadableEntriesAreLoggedAndIgnored) {
  testing_support::LogCapture log;
  // The /90 entry is shorter than the 96 bits of the mapped prefix and is ignored too; the good
  // entry after the six others still counts.
  const PeerAllowList list({"10.0.0.0/33", "host.example", "10.0.0.0/", "10.0.0.0/x", "::/129",
                            "::ffff:0:0/90", "10.9.9.9"});
  EXPECT_EQ(log.count("[Warning] control_allow entry ignored:"), 6);
  EXPECT_TRUE(list.allows("10.9.9.9"));
  EXPECT_FALSE(list.allows("10.0.0.1"));
  EXPECT_FALSE(list.allows("8.8.8.8"));
}

TEST(PeerAllowList, RefusalNamesThePeerOnce) {
  testing_support::LogCapture log;
  const PeerAllowList list({"10.0.0.0/8"});
  EXPECT_TRUE(list.admit("10.3.2.1"));
  EXPECT_TRUE(list.admit("127.0.0.1"));
  EXPECT_FALSE(list.admit("192.0.2.5"));
  // Comparing the whole list also shows that the two admitted peers logged nothing.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[Warning] control request from 192.0.2.5 refused."});
}

// A caller that retries without end writes one line a minute, which says
// how often it was refused meanwhile.
TEST(PeerAllowList, RefusalsWriteOneLinePerAddressAMinute) {
  platform::FakeEnv env;
  testing_support::LogCapture log(&env);
  const PeerAllowList list({}, &env);
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(list.admit("192.0.2.5"));
  EXPECT_FALSE(list.admit("2001:db8::9"));
  env.advance(59s);
  EXPECT_FALSE(list.admit("192.0.2.5"));
  env.advance(1s);
  EXPECT_FALSE(list.admit("192.0.2.5"));
  EXPECT_FALSE(list.admit("192.0.2.5"));
  EXPECT_FALSE(list.admit("2001:db8::9"));  // refused once since its line: a plain line again
  env.advance(60s);
  EXPECT_FALSE(list.admit("192.0.2.5"));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[Warning] control request from 192.0.2.5 refused.",
                                "[Warning] control request from 2001:db8::9 refused.",
                                "[Warning] control request from 192.0.2.5 refused (501 times since the last line).",
                                "[Warning] control request from 2001:db8::9 refused.",
                                "[Warning] control request from 192.0.2.5 refused (2 times since the last line).",
                            }));
}

// Callers from ever new addresses cannot make it remember more than
// kMostRefusedPeers of them: the rest share one line a minute.
TEST(PeerAllowList, RefusalsOfMoreAddressesThanItRemembersShareALine) {
  platform::FakeEnv env;
  testing_support::LogCapture log(&env);
  const PeerAllowList list({}, &env);
  auto address = [](std::size_t i) { return "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  auto line = [](const std::string& peer) { return "[Warning] control request from " + peer + " refused."; };
  const std::size_t most = PeerAllowList::kMostRefusedPeers;
  for (std::size_t i = 0; i < most; ++i) EXPECT_FALSE(list.admit(address(i)));
  EXPECT_FALSE(list.admit(address(0)));  // remembered: no line
  for (std::size_t i = most; i < most + 10; ++i) EXPECT_FALSE(list.admit(address(i)));
  env.advance(30s);
  EXPECT_FALSE(list.admit(address(most + 10)));  // no room yet
  std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), most + 1);
  EXPECT_EQ(messages.back(), "[Warning] control request from a further address refused.");

  // A minute on, the addresses of that minute make room; those refused
  // meanwhile have their lines then.
  env.advance(30s);
  EXPECT_FALSE(list.admit(address(most + 20)));
  messages = log.messages();
  ASSERT_EQ(messages.size(), most + 4);
  EXPECT_EQ(messages[most + 1], line(address(0)));
  EXPECT_EQ(messages[most + 2],
            "[Warning] control requests from further addresses refused (10 times since the last line).");
  EXPECT_EQ(messages[most + 3], line(address(most + 20)));
  EXPECT_FALSE(list.admit(address(most + 1)));
  EXPECT_EQ(log.last(), line(address(most + 1)));
  EXPECT_FALSE(list.admit(address(0)));  // its line was just now
  EXPECT_EQ(log.last(), line(address(most + 1)));
}

TEST(CrossSite, FetchMetadataMarksAnotherSitesPage) {
  const std::pair<const char*, bool> cases[] = {
      {"same-origin", false}, {"none", false},       {"cross-site", true},
      {"same-site", true},    {"", true},            {"Same-Origin", true},
  };
  for (const auto& [site, another] : cases) EXPECT_EQ(FetchFromAnotherSite(site), another) << site;
}

TEST(CrossSite, ARefererOfAnotherOriginMarksAnotherSitesPage) {
  struct Case {
    const char* referer;
    const char* host;  // null: no Host header
    bool another;
  };
  const Case cases[] = {
      {"http://127.0.0.1:16502/", "127.0.0.1:16502", false},
      {"http://127.0.0.1:16502", "127.0.0.1:16502", false},
      {"http://127.0.0.1:16502?x=1", "127.0.0.1:16502", false},
      {"HTTP://LocalHost:16502/status#top", "localhost:16502", false},
      {"http://[::1]:16502/", "[::1]:16502", false},
      {"http://127.0.0.1/", "127.0.0.1", false},
      {"http://example.com/page", "127.0.0.1:16502", true},
      {"http://127.0.0.1:8080/", "127.0.0.1:16502", true},
      {"https://127.0.0.1:16502/", "127.0.0.1:16502", true},
      {"http://127.0.0.1:16502.example.com/", "127.0.0.1:16502", true},
      {"http://127.0.0.1:16502@example.com/", "127.0.0.1:16502", true},
      {"http://localhost:16502/", "127.0.0.1:16502", true},
      {"/change", "127.0.0.1:16502", true},
      {"://127.0.0.1:16502/", "127.0.0.1:16502", true},
      {"", "127.0.0.1:16502", true},
      {"http://127.0.0.1:16502/", "", true},
      {"http://127.0.0.1:16502/", nullptr, true},
  };
  for (const auto& c : cases) {
    const std::string host = c.host ? c.host : "";
    EXPECT_EQ(RefererFromAnotherSite(c.referer, c.host ? &host : nullptr), c.another)
        << c.referer << " / " << (c.host ? c.host : "(no Host)");
  }
}

}  // namespace
