// The query parameters of the order routes, read without I/O: which orders
// a page or an export holds, and the cursor that continues a page. Every
// refusal names the parameter and why, as the 400 answer shows it. Pure
// functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/journal/order_record.h"

struct OrderListParams {
  static constexpr int kDefaultLimit = 100;
  static constexpr int kMaxLimit = 500;

  journal::OrderFilter filter;
  int limit = kDefaultLimit;
  std::optional<journal::OrderPosition> before;
};

// Which parameters a route takes besides the filters (state, command,
// since, until).
enum class OrderParamSet { kPage, kExport };

// The parameters of query (as sent, percent-coded, '+' for a space) into
// *params: true, or false with *why ("limit: not a number from 1 to 500").
// A parameter given twice, unknown or empty is refused.
bool ParseOrderParams(std::string_view query, OrderParamSet set, OrderListParams* params,
                      std::string* why);

// ISO-8601 ("2026-12-17", "2026-12-17T03:28:10Z", "...T11:28:10+08:00",
// fractions of a second dropped; no zone means UTC) or seconds since 1970.
std::optional<std::int64_t> ParseTimeParam(std::string_view text);

// The cursor of the page after position, as the answer's "next": only
// digits, '.' and hex digits, so it goes into a URL as it is.
std::string OrderCursorText(const journal::OrderPosition& position);
std::optional<journal::OrderPosition> ParseOrderCursor(std::string_view text);

// "%41b" -> "Ab"; '+' is a space when plusIsSpace. Bad escapes stay as
// they are.
std::string PercentDecode(std::string_view text, bool plusIsSpace);
