// Reading orders for the people who run the cafe: one page of the journal,
// newest first, or one order by its serial number. Plain functions on a
// connection the caller holds; the statement text is made only of fixed
// pieces chosen by which filters are set, every value is bound. Each runs
// on an index of tOrder (OrderStore makes them), so a page costs about the
// same however long the journal grows.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "service/journal/order_record.h"

namespace journal {

// The CREATE INDEX statements the reads rely on, run once at start.
extern const char kOrderQueryIndexes[];

// The statement ReadOrderPage runs for these filters (values as numbered
// parameters), so that tests can ask SQLite how it plans it.
std::string OrderPageSql(const OrderFilter& filter, bool before);

// At most limit orders that pass filter and come after *before (when set),
// in page order, into *rows (replaced). SQLITE_OK, or SQLite's code.
int ReadOrderPage(sqlite3* db, const OrderFilter& filter, const std::optional<OrderPosition>& before,
                  int limit, std::vector<OrderView>* rows);

// The order of exactly sn into *row (reset when there is none). SQLITE_OK,
// or SQLite's code.
int ReadOrder(sqlite3* db, const std::string& sn, std::optional<OrderView>* row);

}  // namespace journal
