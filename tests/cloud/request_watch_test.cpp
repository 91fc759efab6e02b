// The exchange cut on a clock the test moves: a request to a cloud that
// never answers ends when the move reaches its exchange time, and not a
// moment before, however long it really waited.
#include "service/cloud/request_watch.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/fake_env.h"
#include "service/cloud/cloud_client.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using kqsim::CloudReply;
using testing_support::CloudSite;
using testing_support::kCloudWait;

TEST(RequestWatchTest, AFakeClockMovePastTheExchangeTimeCutsAHangingExchange) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  CloudReply never = CloudReply::answer(200, "late");
  never.delay = 1h;
  site.sim().setReply("/slow", never);
  site.sim().setReply("/quick", CloudReply::answer(200, "quick"));
  CloudClientOptions options = site.options();
  options.readTimeout = 5min;  // only the exchange cut can end the request
  platform::FakeEnv env;
  CloudClient client(options, env);
  testing_support::LogCapture log;

  auto answer =
      std::async(std::launch::async, [&] { return client.post("/slow", "text/plain", "b"); });
  // The request arrived, so its handshake started its exchange time, and
  // the watch sleeps until that time is up.
  ASSERT_TRUE(site.sim().waitForRequest([](const auto&) { return true; }, kCloudWait));
  ASSERT_TRUE(env.waitForSleepers(1, kCloudWait));
  env.advance(29999ms);
  // Woken by the move, the watch found the deadline ahead and sleeps again.
  ASSERT_TRUE(env.waitForSleepers(1, kCloudWait));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(client.socketsInFlight(), 1u);
  env.advance(1ms);

  const CloudAnswer cut = answer.get();
  EXPECT_FALSE(cut.answered);
  EXPECT_FALSE(cut.cancelled);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "[Warning] cloud request /slow cut: no answer within 30000 ms."});
  EXPECT_EQ(client.socketsInFlight(), 0u);
  // The time is each request's own: the next one starts afresh.
  EXPECT_EQ(client.post("/quick", "text/plain", "b").body, "quick");
}

}  // namespace
