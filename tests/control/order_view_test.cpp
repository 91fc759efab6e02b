// An order as the control port shows it: masked cards, every field of the
// JSON object, and CSV text that spreadsheet programs read back as written.
#include "service/control/order_view.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "service/control/csv_text.h"

namespace {

struct MaskCase {
  const char* card;
  const char* shown;
};

TEST(OrderView, CardsKeepOnlyTheirLastFourCharacters) {
  const MaskCase cases[] = {
      {"", ""},
      {"1", "*"},
      {"1234", "****"},
      {"12345", "*2345"},
      {"0012345678", "******5678"},
      {"会员卡12345", "****2345"},
      {"卡号一二三四", "**一二三四"},
  };
  for (const MaskCase& c : cases) EXPECT_EQ(MaskCard(c.card), c.shown) << c.card;
}

journal::OrderView Sample() {
  journal::OrderView order;
  order.sn = "SN-1";
  order.command = "cwfzc";
  order.host = "PC-01";
  order.ip = "192.168.1.20";
  order.som = 300;
  order.reward = 5;
  order.state = 1;
  order.text = "充值成功";
  order.card = "0012345678";
  order.created = 1767225600;
  order.updated = 1767225661;
  return order;
}

TEST(OrderView, TheJsonObjectHasEveryFieldAndNoFullCard) {
  const std::string text = WriteJson(OrderJson(Sample()));
  EXPECT_EQ(text,
            R"({"card":"******5678","command":"cwfzc","created":"2026-01-01T00:00:00Z",)"
            R"("host":"PC-01","ip":"192.168.1.20","reward":5,"sn":"SN-1","som":300,"state":1,)"
            R"("text":"充值成功","updated":"2026-01-01T00:01:01Z"})");
  EXPECT_EQ(text.find("0012345678"), std::string::npos);
}

struct CsvCase {
  const char* text;
  const char* field;
};

TEST(OrderView, CsvFieldsAreQuotedWhereTheyMustBe) {
  const CsvCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rlf", "\"cr\rlf\""},
      {"\"", "\"\"\"\""},
      {"充值,成功", "\"充值,成功\""},
  };
  for (const CsvCase& c : cases) EXPECT_EQ(CsvField(c.text), c.field) << c.text;
  EXPECT_EQ(CsvRecord({"a", "b,c", ""}), "a,\"b,c\",\r\n");
}

TEST(OrderView, TheCsvRecordFollowsTheHeader) {
  journal::OrderView order = Sample();
  order.text = "余额不足, \"VIP\"\n请充值";
  EXPECT_EQ(std::string(kOrderCsvHeader),
            "sn,command,host,ip,som,reward,state,text,card,created,updated\r\n");
  EXPECT_EQ(OrderCsvRecord(order),
            "SN-1,cwfzc,PC-01,192.168.1.20,300,5,1,\"余额不足, \"\"VIP\"\"\n请充值\","
            "******5678,2026-01-01T00:00:00Z,2026-01-01T00:01:01Z\r\n");
  EXPECT_EQ(std::string(kUtf8Bom), "\xEF\xBB\xBF");
}

}  // namespace
