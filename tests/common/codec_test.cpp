/*
 * Checks the hex text of one MD5 digest, for the single byte "a".
 */
#include "common/codec.h"

#include <gtest/gtest.h>

TEST(Md5Hex, Rfc1321Vectors) {
  EXPECT_EQ(Md5Hex("a", 1), "0cc175b9c0f1b6a831c399e269772661");
}
