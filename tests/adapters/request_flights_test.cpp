// The gate and count of billing requests under way that a close waits for,
// on a clock the test moves.
#include "service/adapters/request_flights.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/fake_env.h"

namespace {

using namespace std::chrono_literals;

TEST(RequestFlights, AClosedGateRefusesUntilOpenedAgain) {
  platform::FakeEnv env;
  RequestFlights flights;
  EXPECT_TRUE(flights.closeAndWait(env, 2s));  // nothing under way: at once
  EXPECT_FALSE(flights.depart(5000ms));
  EXPECT_EQ(flights.underWay(), 0u);
  flights.open();
  EXPECT_TRUE(flights.depart(5000ms));
  EXPECT_EQ(flights.underWay(), 1u);
  flights.land();
  EXPECT_EQ(flights.underWay(), 0u);
}

TEST(RequestFlights, CloseWaitsForTheLastRequestToLand) {
  platform::FakeEnv env;
  RequestFlights flights;
  ASSERT_TRUE(flights.depart(3000ms));
  ASSERT_TRUE(flights.depart(5000ms));
  auto closed = std::async(std::launch::async, [&] { return flights.closeAndWait(env, 2s); });
  ASSERT_TRUE(env.waitForSleepers(1, 5s));
  flights.land();
  env.advance(6000ms);  // within the longest time-out and the margin
  ASSERT_TRUE(env.waitForSleepers(1, 5s));
  EXPECT_EQ(closed.wait_for(0s), std::future_status::timeout);
  flights.land();
  EXPECT_TRUE(closed.get());
  EXPECT_FALSE(flights.depart(1000ms));  // the gate stays closed until opened
}

TEST(RequestFlights, ARequestThatNeverCallsBackHoldsTheCloseOnlyForItsTimeOutAndTheMargin) {
  platform::FakeEnv env;
  RequestFlights flights;
  ASSERT_TRUE(flights.depart(5000ms));
  auto closed = std::async(std::launch::async, [&] { return flights.closeAndWait(env, 2s); });
  ASSERT_TRUE(env.waitForSleepers(1, 5s));
  env.advance(6999ms);
  ASSERT_TRUE(env.waitForSleepers(1, 5s));
  env.advance(1ms);
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(flights.underWay(), 1u);
  // Its late landing is still counted off, and a new start begins afresh.
  flights.land();
  flights.open();
  EXPECT_TRUE(flights.depart(1000ms));
}

}  // namespace
