/*
 * Pins the exact text the relay simulator sends: the token greeting, the encrypted command and the
 * on/off list, plus the parser for the console spelling of that list. A command is built in
 * stages, from JSON payload to base64 ciphertext to outer message, and the stages are tested on
 * the same PC-07 values, so a failure shows which one changed. Whole strings are compared, so key
 * order, spacing and escaping count.
 */
#include "sim/relay/relay_messages.h"

#include <gtest/gtest.h>

namespace {

using kqsim::RelayCommand;

TEST(RelayMessages, TokenMessageIsCompactSortedRawUtf8WithOptionalLineFeed) {
  EXPECT_EQ(kqsim::BuildTokenMessage("1001", "t0k3n", false),
            R"({"data":{"nid":"1001","token":"t0k3n"},"type":"token"})");
  // The quote in the token comes out escaped while the Chinese text stays raw UTF-8, and the line
  // feed follows the JSON.
  EXPECT_EQ(kqsim::BuildTokenMessage("网吧7", "a\"b", true),
            "{\"data\":{\"nid\":\"网吧7\",\"token\":\"a\\\"b\"},\"type\":\"token\"}\n");
}

TEST(RelayMessages, CommandPayloadLeavesOutAnAbsentReward) {
  const struct {
    RelayCommand command;
    std::string payload;
  } cases[] = {
      {{"cwfpj", "SN001", "10.0.0.5", "PC-07", 300, 5},
       R"({"host":"PC-07","reward_amount":5,"sn":"SN001","som":300})"},
      {{"cwfzc", "SN002", "10.0.0.6", "收银台", 4294967295u, std::nullopt},
       R"({"host":"收银台","sn":"SN002","som":4294967295})"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(kqsim::BuildCommandPayload(test.command), test.payload);
  }
}

// Reference ciphertext made with the OpenSSL command line:
//   M=$(printf %s Kq7Pfx2024a10.0.0.5 | md5sum)   -> 4839c915ebaebd30be00717937c6424f
//   openssl enc -aes-128-cfb -nopad -K hex("4839c915ebaebd30") -iv hex("be00717937c6424f")
TEST(RelayMessages, PayloadEncryptionMatchesTheReferenceCiphertext) {
  // CFB without padding keeps the length: 57 bytes in, 57 out, and 57 / 3 * 4 gives the 76 base64
  // characters below, with no = at the end.
  const std::string plaintext = R"({"host":"PC-07","reward_amount":5,"sn":"SN001","som":300})";
  EXPECT_EQ(kqsim::EncryptCommandPayload("Kq7Pfx2024a", "10.0.0.5", plaintext),
            "tGvixedm8DOsxJiO2f0WPqxVTo8Q3lv113XVIcOSXzWcw1vtS3Ks8bsrEc2EQomBoc8SHu3qLjCl");
}

TEST(RelayMessages, CommandMessageWrapsTheSealedPayload) {
  const RelayCommand command{"cwfpj", "SN001", "10.0.0.5", "PC-07", 300, 5};
  EXPECT_EQ(kqsim::BuildCommandMessage("Kq7Pfx2024a", command),
            R"({"data":{"data":"tGvixedm8DOsxJiO2f0WPqxVTo8Q3lv113XVIcOSXzWcw1vtS3Ks8bsrEc2EQomBoc8SHu3qLjCl",)"
            R"("ip":"10.0.0.5","sn":"SN001"},"event":"cwfpj","type":"forward"})");
}

TEST(RelayMessages, OnOffListIsCompactAndSorted) {
  EXPECT_EQ(kqsim::BuildOnOffMessage({{0, "PC01", "192.168.001.005", "M-1"}, {1, "收银台", "10.0.0.2", ""}}),
            R"({"data":{"list":[{"flag":0,"ip":"192.168.001.005","member_code":"M-1","pc_name":"PC01"},)"
            R"({"flag":1,"ip":"10.0.0.2","member_code":"","pc_name":"收银台"}]},)"
            R"("event":"onoffcomputer","type":"tonglian"})");
}

TEST(RelayMessages, OnOffConsoleSpelling) {
  // The space after a comma is optional, and a missing member code reads as an empty string.
  const auto list = kqsim::ParseOnOffList("0 PC01 10.0.0.1 M-1, 1 PC02 10.0.0.2 ,2 PC03 1.2.3.4 x");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].memberCode, "M-1");
  EXPECT_EQ((*list)[1].flag, 1);
  EXPECT_EQ((*list)[1].memberCode, "");
  EXPECT_EQ((*list)[2].flag, 2);
  // One bad entry, even an empty one between two commas, rejects the whole list.
  for (const char* bad : {"", "0 PC01", "x PC01 1.1.1.1", "0 PC01 1.1.1.1 M extra", "0 A 1.1.1.1,,1 B 2.2.2.2"}) {
    EXPECT_FALSE(kqsim::ParseOnOffList(bad).has_value()) << bad;
  }
}

}  // namespace
