// The one owner of descriptors, handles and sockets, over a handle whose
// closes are counted: each held value is closed exactly once, by whoever
// holds it last, and a value the traits call empty never is.
#include "platform/unique_owner.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace {

std::map<int, int> g_closes;

struct CountedTraits {
  using Value = int;
  static constexpr Value kNone = -1;
  static bool valid(Value value) { return value >= 0; }
  static void close(Value value) { ++g_closes[value]; }
};
using CountedOwner = platform::UniqueOwner<CountedTraits>;

class UniqueOwnerTest : public testing::Test {
 protected:
  void SetUp() override { g_closes.clear(); }
};

TEST_F(UniqueOwnerTest, ClosesWhatItHoldsOnceWhenItEnds) {
  { const CountedOwner owner(3); }
  { const CountedOwner empty; }
  { const CountedOwner invalid(-7); }
  EXPECT_EQ(g_closes, (std::map<int, int>{{3, 1}}));
}

TEST_F(UniqueOwnerTest, AMoveHandsTheValueOverAndLeavesTheSourceEmpty) {
  CountedOwner first(4);
  CountedOwner second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), 4);

  CountedOwner third(5);
  third = std::move(second);  // 5 is closed, 4 changes hands
  EXPECT_EQ(g_closes, (std::map<int, int>{{5, 1}}));
  EXPECT_EQ(third.get(), 4);
  auto& same = third;
  third = std::move(same);  // a move onto itself keeps the value
  EXPECT_EQ(third.get(), 4);
  third.reset();
  EXPECT_EQ(g_closes, (std::map<int, int>{{4, 1}, {5, 1}}));
}

TEST_F(UniqueOwnerTest, ResetClosesTheOldValueAndReleaseClosesNothing) {
  CountedOwner owner(6);
  owner.reset(7);
  EXPECT_EQ(g_closes, (std::map<int, int>{{6, 1}}));
  EXPECT_EQ(owner.release(), 7);
  EXPECT_FALSE(owner.valid());
  owner.reset();
  EXPECT_EQ(g_closes, (std::map<int, int>{{6, 1}}));
}

TEST_F(UniqueOwnerTest, TheSystemOwnersStartEmpty) {
  EXPECT_FALSE(platform::UniqueFd().valid());
  EXPECT_EQ(platform::UniqueSocket().get(), platform::kNoSocket);
#ifdef _WIN32
  EXPECT_EQ(platform::UniqueHandle().get(), nullptr);
#endif
}

}  // namespace
