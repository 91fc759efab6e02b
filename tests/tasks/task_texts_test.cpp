// The billing code texts: translateCodes over g_codeTable and codeText's own list.
#include <gtest/gtest.h>

#include "service/tasks/abstract_task.h"

namespace {

struct TextCase {
  const char* name;
  std::string text;
  std::string expected;
};

// The search follows the table's order, not the text's, and ends after one replacement: in
// "1342177281 268435475" the second number is replaced because its entry comes earlier. Codes
// match as plain decimal substrings, so 2684354600 turns into the text for 268435460 followed by
// the left-over 0.
TEST(TranslateCodes, ReplacesTheFirstListedCodeOnce) {
  const TextCase cases[] = {
      {"a code inside a failure text", "({卡号解析出错:0|{\"data\":{\"error\":268435470}}})",
       "({卡号解析出错:0|{\"data\":{\"error\":(未上机)}}})"},
      {"no listed code", "(网费直冲失败:7|{\"data\":{\"error\":5}})",
       "(网费直冲失败:7|{\"data\":{\"error\":5}})"},
      {"digits followed by a further digit", "x2684354600y", "x(参数错误)0y"},
      {"only the first occurrence", "268435460 268435460", "(参数错误) 268435460"},
      {"the table's first code wins over an earlier one in the text",
       "1342177281 268435475", "1342177281 (余额不足)"},
      {"a hexadecimal form is not searched", "0x1000000E", "0x1000000E"},
      {"connection codes", "(获取卡号失败:1342177280|)", "(获取卡号失败:(连接失败)|)"},
      {"the last entry", "3:1342177283", "3:(心跳超时)"},
      {"empty", "", ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(AbstractTask::translateCodes(c.text), c.expected) << c.name;
  }
}

// A code listed twice with different texts would fail here, since the first entry answers for
// both.
TEST(TranslateCodes, EveryEntryOfTheTableIsFound) {
  for (const BillingCodeText& entry : g_codeTable) {
    EXPECT_EQ(AbstractTask::translateCodes("[" + std::to_string(entry.code) + "]"),
              std::string("[") + entry.text + "]");
  }
}

// codeText takes the number itself and has its own wording: 0x1000000E is (用户已下机) here but (未上机)
// in translateCodes. An unlisted code is shown in upper-case hexadecimal without padding, so 255
// gives 0XFF and 0 gives 0X0.
TEST(CodeText, ListedCodesAndTheDefault) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {1001, "(计费断开连接)"},
      {0x10000001, "(业务超时)"},
      {0x10000004, "(参数错误)"},
      {0x1000000E, "(用户已下机)"},
      {0x10000013, "(余额不足)"},
      {0x1000001F, "(卡号错误)"},
      {0x10000022, "(禁止退款)"},
      {0x10000025, "(包间子卡禁止操作)"},
      {0x20000001, "(数据库操作失败)"},
      {0x2000001E, "(重复订单号)"},
      {0x50000000, "(内部链接失败)"},
      {0x50000001, "(内部响应超时)"},
      {0x50000002, "(内部请求失败)"},
      {0x50000003, "(内部心跳超时)"},
      {0x1000003A, "(错误码[0X1000003A])"},
      {0, "(错误码[0X0])"},
      {255, "(错误码[0XFF])"},
      {0xFFFFFFFF, "(错误码[0XFFFFFFFF])"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbstractTask::codeText(c.first), c.second) << c.first;
}

}  // namespace
