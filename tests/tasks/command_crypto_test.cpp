// decryptCommand against payloads sealed exactly as the sender seals them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "service/tasks/command_crypto.h"
#include "sim/relay/relay_messages.h"

namespace {

// Round-trips JSON plaintexts through the relay simulator's encryption and decryptCommand, with
// one key prefix and ip shared by both sides unless a test changes one of them. The first test
// fixes how the decrypted JSON maps to a CommandPayload or to nothing, the second that prefix and
// ip both shape the key, and the third how protected texts that were never sealed fail.
constexpr char kPrefix[] = "KQ-unit-012";
constexpr char kIp[] = "10.1.2.3";

// Takes the plaintext first, while EncryptCommandPayload takes it last; all three are strings, so
// a swapped order would still compile.
std::string Seal(const std::string& plaintext, const std::string& prefix = kPrefix,
                 const std::string& ip = kIp) {
  return kqsim::EncryptCommandPayload(prefix, ip, plaintext);
}

struct PayloadCase {
  const char* name;
  std::string plaintext;
  std::optional<CommandPayload> expected;
};

CommandPayload Payload(std::uint32_t som, std::uint32_t reward, std::string host, std::string sn) {
  // Filled by position: two integers, then two strings, so reordering either pair in
  // CommandPayload would swap values here without a compile error.
  return {som, reward, std::move(host), std::move(sn)};
}

TEST(DecryptCommand, ReadsThePayloadMembers) {
  // A missing or null member reads as 0 or empty text, but a wrong type or range gives nothing:
  // 4294967295 is the largest som that fits 32 bits, and 4294967296 must be refused, not wrapped
  // to 0.
  const PayloadCase cases[] = {
      {"all members", R"({"host":"PC-01","reward_amount":7,"sn":"S1","som":300})",
       Payload(300, 7, "PC-01", "S1")},
      {"no reward", R"({"host":"PC-01","sn":"S1","som":300})", Payload(300, 0, "PC-01", "S1")},
      {"no som", R"({"host":"PC-01","sn":"S1"})", Payload(0, 0, "PC-01", "S1")},
      {"null som", R"({"sn":"S1","som":null})", Payload(0, 0, "", "S1")},
      {"largest som", R"({"sn":"S1","som":4294967295})", Payload(4294967295u, 0, "", "S1")},
      {"numbers as texts", R"({"host":12,"sn":34,"som":1})", Payload(1, 0, "12", "34")},
      {"null root", "null", Payload(0, 0, "", "")},
      {"a comment and trailing text", "/* x */ {\"sn\":\"S1\",\"som\":2} trailing",
       Payload(2, 0, "", "S1")},
      {"UTF-8 host", R"({"host":"收银台","sn":"S1","som":2})", Payload(2, 0, "收银台", "S1")},
      {"negative som", R"({"sn":"S1","som":-1})", std::nullopt},
      {"som above 32 bits", R"({"sn":"S1","som":4294967296})", std::nullopt},
      {"som as a text", R"({"sn":"S1","som":"12"})", std::nullopt},
      {"som as an array", R"({"sn":"S1","som":[1]})", std::nullopt},
      {"negative reward", R"({"sn":"S1","som":1,"reward_amount":-5})", std::nullopt},
      {"null reward member", R"({"sn":"S1","som":1,"reward_amount":null})", Payload(1, 0, "", "S1")},
      {"host as an object", R"({"host":{},"sn":"S1","som":1})", std::nullopt},
      {"sn as an array", R"({"sn":["S1"],"som":1})", std::nullopt},
      {"root an array", R"([1,2])", std::nullopt},
      {"root a text", R"("S1")", std::nullopt},
      {"not JSON", "not json at all", std::nullopt},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = decryptCommand(kPrefix, kIp, Seal(c.plaintext));
    // Fatal, because the lines below dereference both optionals; a case that expects nothing ends
    // at the continue.
    ASSERT_EQ(payload.has_value(), c.expected.has_value());
    if (!payload) continue;
    EXPECT_EQ(payload->som, c.expected->som);
    EXPECT_EQ(payload->reward, c.expected->reward);
    EXPECT_EQ(payload->host, c.expected->host);
    EXPECT_EQ(payload->sn, c.expected->sn);
  }
}

TEST(DecryptCommand, TheKeyComesFromThePrefixAndTheIpTextAsReceived) {
  const std::string plaintext = R"({"host":"PC","sn":"S1","som":5})";
  EXPECT_TRUE(decryptCommand(kPrefix, kIp, Seal(plaintext)));
  // This and the next two change one key input each; the added space shows that the ip is not
  // trimmed.
  EXPECT_FALSE(decryptCommand(kPrefix, "10.1.2.4", Seal(plaintext)));
  EXPECT_FALSE(decryptCommand(kPrefix, std::string(kIp) + " ", Seal(plaintext)));
  EXPECT_FALSE(decryptCommand("KQ-unit-013", kIp, Seal(plaintext)));
  // An empty prefix and ip still give a key: the digest of nothing.
  EXPECT_TRUE(decryptCommand("", "", Seal(plaintext, "", "")));
}

TEST(DecryptCommand, ProtectedTextsThatHoldNoCiphertext) {
  EXPECT_FALSE(decryptCommand(kPrefix, kIp, ""));
  EXPECT_FALSE(decryptCommand(kPrefix, kIp, "A"));
  EXPECT_FALSE(decryptCommand(kPrefix, kIp, "!!!!"));
  // 1,048,576 characters of the Base64 alphabet, which decode to 786,432 bytes that nobody sealed.
  EXPECT_FALSE(decryptCommand(kPrefix, kIp, std::string(1 << 20, 'A')));
  // The one text Base64Decode cannot size; the intake drops the message.
  EXPECT_THROW(decryptCommand(kPrefix, kIp, "=="), std::invalid_argument);
}

}  // namespace
