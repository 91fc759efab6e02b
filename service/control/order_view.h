// An order as the control port shows it: the JSON object of the order
// routes and the record of their CSV, with the card masked to its last 4
// characters. Neither holds the full card number (nor the token or the
// command key, which no order row holds). Pure functions, any thread.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "service/journal/order_record.h"

// "****5678": all but the last 4 characters (UTF-8 characters, not bytes)
// as '*'; 4 or fewer characters all '*'; empty stays empty.
std::string MaskCard(std::string_view card);
// "2026-12-17T03:28:10Z" of seconds since 1970.
std::string IsoUtcSeconds(std::int64_t seconds);

// {"sn", "command", "host", "ip", "som", "reward", "state", "text", "card",
// "created", "updated"}.
Json::Value OrderJson(const journal::OrderView& order);

// The CSV header record, then one record per order, in the same columns.
extern const char kOrderCsvHeader[];
std::string OrderCsvRecord(const journal::OrderView& order);
