/*
 * Holds the digest, Base64 and string-splitting helpers to fixed input and output pairs. The
 * in-memory digest is pinned by reference vectors first, and the file digest is then compared with
 * it, so a fault in Md5Hex shows up in its own test. Base64 is run in both directions, and then on
 * lengths and malformed text. The tests share only the byte conversion helper and can run in any
 * order.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

struct DigestCase {
  std::string input;
  std::string digest;
};

const DigestCase kRfc1321[] = {
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Hex, GivesTheReferenceDigestsInLowercaseHex) {
  for (const auto& test : kRfc1321) {
    EXPECT_EQ(Md5Hex(test.input.data(), test.input.size()), test.digest) << test.input;
  }
}

TEST(Md5Hex, EmptyOrNullRangeGivesEmptyText) {
  EXPECT_EQ(Md5Hex("", 0), "");
  // The length claims five bytes behind a null pointer, so the pointer has to be tested before
  // anything is read.
  EXPECT_EQ(Md5Hex(nullptr, 5), "");
}

// An empty file still has a digest while a missing one gives empty text, so a caller can tell the
// two apart.
TEST(FileMd5Hex, DigestsWholeFileAcrossChunksAndEmptyForMissingFile) {
  testing_support::TempDir dir;
  std::string content;
  // Seven and 256 share no factor, so each run of 256 characters holds every byte value once,
  // including nul and line breaks; binary mode keeps them unchanged on disk.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
  std::ofstream(dir.path() / "big", std::ios::binary) << content;
  std::ofstream(dir.path() / "empty", std::ios::binary).flush();

  EXPECT_EQ(FileMd5Hex(dir.path() / "big"), Md5Hex(content.data(), content.size()));
  EXPECT_EQ(FileMd5Hex(dir.path() / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(FileMd5Hex(dir.path() / "missing"), "");
}

TEST(Base64, EncodesAndDecodesTheReferenceVectors) {
  const std::pair<std::string, std::string> kRfc4648[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : kRfc4648) {
    EXPECT_EQ(Base64Encode(Bytes(plain)), encoded);
    EXPECT_EQ(Base64Decode(encoded), Bytes(plain)) << encoded;
  }
}

TEST(Base64, LongInputEncodesOnOneLine) {
  // 300 bytes are 100 groups of three, hence 400 characters with no padding.
  std::vector<std::uint8_t> bytes(300, 0xAB);
  const std::string text = Base64Encode(bytes);
  EXPECT_EQ(text.size(), 400u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(Base64Decode(text), bytes);
}

// Four characters stand for three bytes, less one for each padding sign: "QQ==" gives 3 - 2 = 1
// and "QUI=" gives 3 - 1 = 2. A lone "Q" fills no group and gives nothing.
TEST(Base64Decode, LengthFollowsThePaddingRule) {
  EXPECT_EQ(Base64Decode("QQ==").size(), 1u);
  EXPECT_EQ(Base64Decode("QUI=").size(), 2u);
  EXPECT_TRUE(Base64Decode("").empty());
  EXPECT_TRUE(Base64Decode("Q").empty());
  // Undecodable input keeps its computed length, filled with zero bytes.
  EXPECT_EQ(Base64Decode("!!!!"), std::vector<std::uint8_t>(3, 0));
}

// Two characters fill no group, yet two padding signs would still be taken off, so no valid length
// is left. This malformed input is reported by an exception, unlike the zero-filled result above.
TEST(Base64Decode, OnlyPaddingThrows) { EXPECT_THROW(Base64Decode("=="), std::invalid_argument); }

TEST(SplitString, ReturnsTheNonEmptyRuns) {
  const std::pair<std::string, std::vector<std::string>> kCases[] = {
      {"a.b.c", {"a", "b", "c"}},
      {"..a..b.", {"a", "b"}},
      {"", {}},
      {"...", {}},
      {"1.2.3.4.", {"1", "2", "3", "4"}},
  };
  for (const auto& [text, parts] : kCases) EXPECT_EQ(SplitString(text, '.'), parts) << text;
}

}  // namespace
