#include "service/adapters/platform_probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/adapters/yuren_fixture.h"
#include "tests/support/deaf_listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_address.h"
#include "tests/support/silent_listener.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kSdkPort = 11138;
// An address of this run's own, whose SDK port nothing listens on.
const std::string kSdkAddress = testing_support::FreeLoopbackAddress({kSdkPort});

struct DetectCase {
  std::string body;
  bool expected;
  const char* line;  // the one line logged, or null for none
};

TEST(DetectChargePlatform, BodiesAndTheirAnswers) {
  testing_support::SilentListener listener;
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteYurenDatabase(dir.path() / "yr.db"));
  const std::string port = std::to_string(listener.port());
  const std::string db = (dir.path() / "yr.db").string();
  const DetectCase cases[] = {
      {R"({"class":6})", true, nullptr},
      {R"({"class":6,"addr":{}})", true, nullptr},
      {R"({"class":5})", false, nullptr},
      {R"({"class":7})", false, nullptr},
      {R"({})", false, nullptr},
      {"not json", false, "[Error] charge adapter detect parse failed."},
      {R"({"class":"1"})", false, "[Error] charge adapter detect parse exception."},
      {R"({"class":1,"addr":{}})", false, "[Error] charge adapter detect parse exception."},
      {R"({"class":3,"addr":"127.0.0.1","port":-1})", false, "[Error] charge adapter detect parse exception."},
      {"[1]", false, "[Error] charge adapter detect parse exception."},
      {R"({"class":3,"addr":"127.0.0.1","port":)" + port + "}", true, nullptr},
      {R"({"class":3,"addr":"127.0.0.1","port":)" + std::to_string(65536 + listener.port()) + "}", true,
       nullptr},
      {R"({"class":3,"addr":"localhost","port":)" + port + "}", false, nullptr},
      {R"({"class":1,"addr":")" + kSdkAddress + R"(","port":)" + port + "}", false, nullptr},
      {R"({"class":2,"mode":2,"database":")" + db + R"("})", true, nullptr},
      {R"({"class":4,"mode":1,"database":")" + db + R"("})", true, nullptr},
      {R"({"class":2,"mode":2,"database":")" + db + R"(/x"})", false, "[Error] ado error:"},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    EXPECT_EQ(detectChargePlatform(c.body, testing_support::kSqliteOdbcDriver), c.expected) << c.body;
    if (c.line == nullptr) {
      EXPECT_TRUE(log.messages().empty()) << c.body << ": " << log.last();
    } else {
      EXPECT_EQ(log.messages().size(), 1u) << c.body;
      EXPECT_EQ(log.last().rfind(c.line, 0), 0u) << c.body << ": " << log.last();
    }
  }
}

// The body's reading alone, as the fuzzer calls it: each class reads only
// the members its probe uses, and nothing reaches out.
TEST(DetectChargePlatform, RequestIsReadWithoutProbing) {
  testing_support::LogCapture log;
  // 65537 - 65536 leaves port 1. The object under "user" has the wrong type, but class 3 does not
  // read that member, so it raises nothing.
  const auto pubwin = ReadDetectRequest(R"({"class":3,"addr":"10.0.0.9","port":65537,"user":{}})");
  ASSERT_TRUE(pubwin.has_value());
  EXPECT_EQ(pubwin->probe, DetectTarget::Probe::Tcp);
  EXPECT_EQ(pubwin->addr, "10.0.0.9");
  EXPECT_EQ(pubwin->port, 1);
  const auto extend = ReadDetectRequest(R"({"class":1,"addr":"10.0.0.8"})");
  ASSERT_TRUE(extend.has_value());
  EXPECT_EQ(extend->port, kSdkPort);
  const auto yuren = ReadDetectRequest(R"({"class":4,"mode":2,"database":"d","user":"u","pwd":"p"})");
  ASSERT_TRUE(yuren.has_value());
  EXPECT_EQ(yuren->probe, DetectTarget::Probe::Database);
  EXPECT_EQ(yuren->database.platformClass, 4);
  EXPECT_EQ(yuren->database.mode, 2);
  EXPECT_EQ(yuren->database.pwd, "p");
  EXPECT_EQ(ReadDetectRequest(R"({"class":6,"addr":[]})")->probe, DetectTarget::Probe::Always);
  EXPECT_EQ(ReadDetectRequest(R"({"class":5})")->probe, DetectTarget::Probe::None);
  EXPECT_TRUE(log.messages().empty()) << log.last();
  EXPECT_FALSE(ReadDetectRequest("{").has_value());
  EXPECT_EQ(log.last(), "[Error] charge adapter detect parse failed.");
  // The same "user" object that class 3 passed over is an error here, because class 2 reads it.
  EXPECT_FALSE(ReadDetectRequest(R"({"class":2,"user":{}})").has_value());
  EXPECT_EQ(log.last(), "[Error] charge adapter detect parse exception.");
}

TEST(DetectChargePlatform, AnswerLogsTheRequestAndGives200Or500) {
  testing_support::LogCapture log;
  // Classes 6 and 5 are answered without a connection, so the driver name plays no part.
  EXPECT_EQ(AnswerDetectRequest(R"({"class":6})", "FreeTDS"), 200);
  EXPECT_EQ(AnswerDetectRequest(R"({"class":5})", "FreeTDS"), 500);
  EXPECT_EQ(log.count("[Info] recv request to detect charge adapter."), 2);
}

TEST(ProbeTcp, SdkServerRefusingAnswersAtOnceAndSilentOneAfterAboutASecond) {
  auto begin = Clock::now();
  EXPECT_FALSE(detectChargePlatform(R"({"class":1,"addr":")" + kSdkAddress + "\"}", "FreeTDS"));
  EXPECT_LT(Clock::now() - begin, 500ms);

  testing_support::DeafListener deaf(kSdkAddress, kSdkPort);
  ASSERT_TRUE(deaf.ready());
  begin = Clock::now();
  EXPECT_FALSE(
      detectChargePlatform(R"({"class":1,"addr":")" + kSdkAddress + R"(","port":1})", "FreeTDS"));
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2000ms);
}

TEST(ProbeTcp, OnlyDottedIpv4) {
  testing_support::SilentListener listener;
  EXPECT_TRUE(probeTcp("127.0.0.1", listener.port()));
  // The listener's real port is used throughout, so a failure can come only from the address text.
  // "127.1" is a shorthand some resolvers take for 127.0.0.1.
  EXPECT_FALSE(probeTcp("127.1", listener.port()));
  EXPECT_FALSE(probeTcp("", listener.port()));
  EXPECT_FALSE(probeTcp("::1", listener.port()));
}

}  // namespace
