#include "service/control/control_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>

#include "tests/support/port_probe.h"

namespace {

using namespace std::chrono_literals;

ControlOptions OnLoopback() {
  ControlOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  return options;
}

TEST(ControlServer, ServesItsRoutesAndRefusesPeersTheCheckRejects) {
  ControlServer server(OnLoopback());
  server.addRoute("POST", "/echo", [](const ControlRequest& request) {
    return ControlResponse{200, request.peer + ":" + request.body};
  });
  bool allow = true;
  server.setPeerCheck([&](const std::string&) { return allow; });
  ASSERT_TRUE(server.start());
  httplib::Client client("127.0.0.1", server.port());
  auto answer = client.Post("/echo", "hi", "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "127.0.0.1:hi");
  EXPECT_EQ(client.Get("/echo")->status, 404);

  allow = false;
  answer = client.Post("/echo", "hi", "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);

  allow = true;
  answer = client.Post("/echo", std::string(64 * 1024 + 1, 'x'), "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);
}

TEST(ControlServer, NoOtherListenerCanShareItsPort) {
  ControlServer server(OnLoopback());
  ASSERT_TRUE(server.start());
  EXPECT_FALSE(testing_support::CanShareListeningPort("127.0.0.1", static_cast<std::uint16_t>(server.port())));
  server.stop();
}

TEST(ControlServer, StopEndsAListenThreadThatHadNotBegunItsLoop) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ControlOptions options = OnLoopback();
  options.beforeListen = [released] { released.wait(); };
  ControlServer server(options);
  ASSERT_TRUE(server.start());
  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  // The stop is under way while the listen thread is still held back.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

}  // namespace
