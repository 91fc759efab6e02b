#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, NestingBeyondTheReadersLimitIsAFailureNotAnException) {
  Json::Value root;
  bool parsed = true;
  EXPECT_NO_THROW(parsed = ParseJson(Nested(2000), &root));
  EXPECT_FALSE(parsed);
}

TEST(ParseJson, NestingWithinTheLimitStillParses) {
  Json::Value root;
  EXPECT_TRUE(ParseJson(Nested(500), &root));
  EXPECT_TRUE(root.isArray());
}

}  // namespace
