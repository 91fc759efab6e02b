#include "common/host.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/net.h"
#include "tests/support/log_capture.h"

namespace {

class HostTest : public ::testing::Test {
 protected:
  testing_support::LogCapture mLog;
};

TEST_F(HostTest, IpFormatNormalisesFourParts) {
  // Parts are read as numbers, so 001 becomes 1 and 4x becomes 4. There is no range check: 300 and
  // -2 come back unchanged.
  const std::pair<std::string, std::string> kCases[] = {
      {"192.168.001.010", "192.168.1.10"},
      {" 10.0.0.1", "10.0.0.1"},
      {"1.2.3.300", "1.2.3.300"},
      {"+1.-2.3.4x", "1.-2.3.4"},
  };
  for (const auto& [text, expected] : kCases) EXPECT_EQ(IpFormat(text), expected) << text;
}

TEST_F(HostTest, IpFormatLogsAWrongNumberOfParts) {
  EXPECT_EQ(IpFormat("10.0.0.1.5"), "");
  // A doubled dot gives the logged error and an empty result, not the exception a non-numeric part
  // raises.
  EXPECT_EQ(IpFormat("10.0..1"), "");
  const auto lines = mLog.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[Error] IpFormat IP error: 10.0.0.1.5."), std::string::npos);
  EXPECT_NE(lines[1].find("[Error] IpFormat IP error: 10.0..1."), std::string::npos);
}

TEST_F(HostTest, IpFormatThrowsForPartsThatAreNotNumbers) {
  EXPECT_THROW(IpFormat("a.1.2.3"), std::invalid_argument);
  EXPECT_THROW(IpFormat("1.2.3.99999999999"), std::out_of_range);
}

platform::InterfaceInfo Interface(std::string name, bool up, bool ethernet, bool wireless,
                                  std::string ip, bool loopback = false) {
  platform::InterfaceInfo info;
  info.name = std::move(name);
  info.up = up;
  info.ethernet = ethernet;
  info.wireless = wireless;
  info.loopback = loopback;
  info.ipv4 = std::move(ip);
  return info;
}

TEST(SelectWiredIpv4, TakesTheFirstWiredAdapterThatIsUp) {
  const auto lo = Interface("lo", true, false, false, "127.0.0.1", true);
  const auto wifi = Interface("wlan0", true, true, true, "192.168.5.2");
  const auto down = Interface("eth0", false, true, false, "10.0.0.1");
  const auto noAddress = Interface("eth1", true, true, false, "");
  const auto first = Interface("eth2", true, true, false, "10.0.0.2");
  const auto second = Interface("eth3", true, true, false, "10.0.0.3");
  const auto tunnel = Interface("tun0", true, false, false, "10.8.0.1");

  EXPECT_EQ(SelectWiredIpv4({lo, wifi}), "");
  EXPECT_EQ(SelectWiredIpv4({tunnel, down, noAddress}), "");
  // The first four each fail a condition: lo is no ethernet, wifi is wireless, down is not up,
  // noAddress has no address. Among the rest, list order decides.
  EXPECT_EQ(SelectWiredIpv4({lo, wifi, down, noAddress, first, second}), "10.0.0.2");
  EXPECT_EQ(SelectWiredIpv4({second, first}), "10.0.0.3");
}

}  // namespace
