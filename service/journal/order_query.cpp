#include "service/journal/order_query.h"

#include <string>

#include "service/journal/sqlite_handles.h"

namespace journal {

// Every row enters each index once, at its insert; a change of state moves
// it in none of them, so that each change of an order writes few pages.
// Pages in time order walk tOrderCreated, pages of a command the command's
// part of tOrderCommandCreated, skipping the other states where one is
// asked for (state 2 is most rows; state 0 the orders billing refused, a
// share of them); the few state-1 rows have the late confirmations' index.
const char kOrderQueryIndexes[] =
    "create index if not exists tOrderCreated on tOrder(ctime, sn);"
    "create index if not exists tOrderCommandCreated on tOrder(cmd, ctime, sn);";

namespace {

constexpr char kColumns[] =
    "select sn, cmd, host, addr, som, coalesce(award, 0), state, info, card, ctime, utime "
    "from tOrder";

// Parameter numbers of the page statement.
enum Parameter { kState = 1, kCommand, kSince, kUntil, kBeforeCreated, kBeforeSn, kLimit };

}  // namespace

std::string OrderPageSql(const OrderFilter& filter, bool before) {
  std::string sql = kColumns;
  // Its partial index holds only state 1, and is named, as the planner
  // cannot tell that the command's rows are many more.
  const bool unconfirmed = filter.state == 1;
  sql += unconfirmed ? " indexed by tOrderUnconfirmed where state = 1" : " where 1";
  if (filter.state && !unconfirmed) sql += " and state = ?1";
  if (filter.command) sql += " and cmd = ?2";
  if (filter.since) sql += " and ctime >= ?3";
  if (filter.until) sql += " and ctime <= ?4";
  if (before) sql += " and (ctime, sn) < (?5, ?6)";
  sql += " order by ctime desc, sn desc limit ?7";
  return sql;
}

namespace {

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindPage(sqlite3_stmt* statement, const OrderFilter& filter,
              const std::optional<OrderPosition>& before, int limit) {
  if (filter.state && *filter.state != 1) sqlite3_bind_int(statement, kState, *filter.state);
  if (filter.command) BindText(statement, kCommand, *filter.command);
  if (filter.since) sqlite3_bind_int64(statement, kSince, *filter.since);
  if (filter.until) sqlite3_bind_int64(statement, kUntil, *filter.until);
  if (before) {
    sqlite3_bind_int64(statement, kBeforeCreated, before->created);
    BindText(statement, kBeforeSn, before->sn);
  }
  sqlite3_bind_int(statement, kLimit, limit);
}

std::string Text(sqlite3_stmt* statement, int column) {
  const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (value == nullptr) return std::string();
  return std::string(value, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

OrderView RowOf(sqlite3_stmt* statement) {
  OrderView row;
  row.sn = Text(statement, 0);
  row.command = Text(statement, 1);
  row.host = Text(statement, 2);
  row.ip = Text(statement, 3);
  row.som = sqlite3_column_int64(statement, 4);
  row.reward = sqlite3_column_int64(statement, 5);
  row.state = sqlite3_column_int(statement, 6);
  row.text = Text(statement, 7);
  row.card = Text(statement, 8);
  row.created = sqlite3_column_int64(statement, 9);
  row.updated = sqlite3_column_int64(statement, 10);
  return row;
}

}  // namespace

int ReadOrderPage(sqlite3* db, const OrderFilter& filter, const std::optional<OrderPosition>& before,
                  int limit, std::vector<OrderView>* rows) {
  rows->clear();
  Statement statement(db, OrderPageSql(filter, before.has_value()).c_str());
  if (!statement.ready()) return db != nullptr ? sqlite3_errcode(db) : SQLITE_MISUSE;
  BindPage(statement.get(), filter, before, limit);
  int code;
  while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
    rows->push_back(RowOf(statement.get()));
  }
  return code == SQLITE_DONE ? SQLITE_OK : code;
}

int ReadOrder(sqlite3* db, const std::string& sn, std::optional<OrderView>* row) {
  row->reset();
  const std::string sql = std::string(kColumns) + " where sn = ?1";
  Statement statement(db, sql.c_str());
  if (!statement.ready()) return db != nullptr ? sqlite3_errcode(db) : SQLITE_MISUSE;
  BindText(statement.get(), 1, sn);
  const int code = sqlite3_step(statement.get());
  if (code == SQLITE_ROW) *row = RowOf(statement.get());
  return code == SQLITE_ROW || code == SQLITE_DONE ? SQLITE_OK : code;
}

}  // namespace journal
