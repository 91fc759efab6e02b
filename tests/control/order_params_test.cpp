// The query parameters of the order routes: what each takes, and every
// refusal with the words the 400 answer shows.
#include "service/control/order_params.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::int64_t kNewYear = 1767225600;  // 2026-01-01T00:00:00Z

struct ParamCase {
  const char* query;
  const char* why;  // empty: taken
};

TEST(OrderParams, RefusalsNameTheParameterAndWhy) {
  const ParamCase cases[] = {
      {"", ""},
      {"state=0&state=", "state: given twice"},
      {"state=1", ""},
      {"state=3", "state: not 0, 1 or 2"},
      {"state=01", "state: not 0, 1 or 2"},
      {"state=", "state: empty"},
      {"state", "state: empty"},
      {"command=cwfzc", ""},
      {"command=CWFZC", "command: not cspkk, cwfzc or cwfpj"},
      {"since=2026-01-01", ""},
      {"since=yesterday", "since: not an ISO-8601 time nor seconds since 1970"},
      {"until=2026-02-30", "until: not an ISO-8601 time nor seconds since 1970"},
      {"limit=1", ""},
      {"limit=500", ""},
      {"limit=0", "limit: not a number from 1 to 500"},
      {"limit=501", "limit: not a number from 1 to 500"},
      {"limit=-5", "limit: not a number from 1 to 500"},
      {"limit=99999999999999999999", "limit: not a number from 1 to 500"},
      {"before=12.6162", ""},
      {"before=12.616", "before: not a cursor of this list"},
      {"before=x", "before: not a cursor of this list"},
      {"limit=5&limit=6", "limit: given twice"},
      {"colour=red", "colour: unknown parameter"},
      {"%3Cb%3E=1", "a parameter: unknown parameter"},
      {"&&state=2&", ""},
  };
  for (const ParamCase& c : cases) {
    OrderListParams params;
    std::string why;
    EXPECT_EQ(ParseOrderParams(c.query, OrderParamSet::kPage, &params, &why), *c.why == '\0')
        << c.query;
    EXPECT_EQ(why, c.why) << c.query;
  }
}

TEST(OrderParams, AnExportTakesTheFiltersButNoPaging) {
  OrderListParams params;
  std::string why;
  EXPECT_TRUE(ParseOrderParams("state=2&command=cspkk&since=1&until=2", OrderParamSet::kExport,
                               &params, &why));
  EXPECT_FALSE(ParseOrderParams("limit=5", OrderParamSet::kExport, &params, &why));
  EXPECT_EQ(why, "limit: unknown parameter");
  EXPECT_FALSE(ParseOrderParams("before=1.61", OrderParamSet::kExport, &params, &why));
  EXPECT_EQ(why, "before: unknown parameter");
}

TEST(OrderParams, EveryPartLandsInTheFilter) {
  OrderListParams params;
  std::string why;
  ASSERT_TRUE(ParseOrderParams("state=2&command=cwfpj&since=2026-01-01T00%3A00%3A10Z&until=" +
                                   std::to_string(kNewYear + 20) + "&limit=7&before=" +
                                   OrderCursorText({kNewYear + 15, "A b"}),
                               OrderParamSet::kPage, &params, &why))
      << why;
  EXPECT_EQ(params.filter.state, 2);
  EXPECT_EQ(params.filter.command, "cwfpj");
  EXPECT_EQ(params.filter.since, kNewYear + 10);
  EXPECT_EQ(params.filter.until, kNewYear + 20);
  EXPECT_EQ(params.limit, 7);
  ASSERT_TRUE(params.before.has_value());
  EXPECT_EQ(params.before->created, kNewYear + 15);
  EXPECT_EQ(params.before->sn, "A b");
  ASSERT_TRUE(ParseOrderParams("", OrderParamSet::kPage, &params, &why));
  EXPECT_EQ(params.limit, 100);
  EXPECT_FALSE(params.filter.state || params.filter.command || params.filter.since ||
               params.filter.until || params.before);
}

struct TimeCase {
  const char* text;
  std::optional<std::int64_t> seconds;
};

TEST(OrderParams, TimesAreIsoOrSeconds) {
  const TimeCase cases[] = {
      {"1767225600", kNewYear},
      {"0", 0},
      {"2026-01-01", kNewYear},
      {"2026-01-01T00:00:00Z", kNewYear},
      {"2026-01-01T08:00:00+08:00", kNewYear},
      {"2026-01-01T08:00+0800", kNewYear},
      {"2025-12-31T19:00:00-05:00", kNewYear},
      {"2026-01-01T00:00:00.750Z", kNewYear},
      {"2026-01-01T00:00:00", kNewYear},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"2023-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00+25:00", std::nullopt},
      {"2026-01-01T00:00:00Zjunk", std::nullopt},
      {"2026-1-1", std::nullopt},
      {"1969-12-31", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const TimeCase& c : cases) EXPECT_EQ(ParseTimeParam(c.text), c.seconds) << c.text;
}

TEST(OrderParams, ACursorGoesBackToItsPositionWhateverTheSerialNumber) {
  for (const std::string& sn : {std::string("SN-1"), std::string("a&b=c%d"), std::string("单号"),
                               std::string("x\0y", 3), std::string()}) {
    const std::string text = OrderCursorText({1767225600, sn});
    EXPECT_EQ(text.find_first_not_of("0123456789.abcdef"), std::string::npos) << text;
    const auto back = ParseOrderCursor(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->created, 1767225600);
    EXPECT_EQ(back->sn, sn);
  }
}

TEST(OrderParams, PercentDecoding) {
  EXPECT_EQ(PercentDecode("a%20b+c%2Bd%zz%4", true), "a b c+d%zz%4");
  EXPECT_EQ(PercentDecode("a+b%2f", false), "a+b/");
}

}  // namespace
