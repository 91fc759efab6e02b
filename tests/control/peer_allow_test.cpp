/*
 * Peer addresses are put as text to lists built from configured entries, and the answers and log
 * lines are checked. allows() gives the answer alone, while admit() also logs a refusal; loopback
 * passes even with an empty list. A LogCapture is made before the list it watches, since
 * unreadable entries are reported while the list is built.
 */
#include "service/control/peer_allow.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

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

}  // namespace
