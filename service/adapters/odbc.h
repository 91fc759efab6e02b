// The ODBC boundary of the SQL Server billing platforms: the connection
// string, one connection with bounded waits, and fixed queries read by
// column name. The only place that talks to the ODBC library.
//
// Threads: an OdbcConnection belongs to one thread at a time; separate
// connections may be used on separate threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/adapters/charge_connector.h"

// A connection-string value as it goes in: one holding ';', '{', '}' or a
// blank at either edge is put in braces with '}' doubled, so that it never
// adds an attribute; any other value goes in unchanged.
std::string QuoteOdbcValue(const std::string& value);

// The connection string of mode 1 (integrated security) or of any other
// mode (login and password), with driver as the ODBC driver name. Nothing
// when a value holds "};": FreeTDS ends a braced value at the first "};"
// whatever the doubling, so such a value would add attributes there.
// Carries the password: never log it.
std::optional<std::string> BuildConnectionString(const std::string& driver,
                                                 const ChargeSettings& settings);

// How long a login may take: 3 s in mode 1 (its "Connect Timeout=3"), the
// 15 s the original provider applies by default to the login string.
std::chrono::seconds LoginTimeoutOf(long mode);

// The rows of one query: each row holds the asked-for columns in the order
// asked, NULL as an empty text.
struct OdbcRows {
  enum class Status { Rows, NoResultSet, Failed };
  Status status = Status::Failed;
  std::vector<std::vector<std::string>> rows;
  std::string error;  // the driver's description when Failed
};

// One database connection, closed and freed by the destructor.
class OdbcConnection final {
 public:
  // Allocates the environment and connection handles; created() tells.
  OdbcConnection();
  ~OdbcConnection();
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  bool created() const;
  // The ODBC return code of the allocation that failed; 0 when created.
  int creationCode() const { return mCreationCode; }

  // Connects; the login waits at most loginTimeout and any later request
  // other than a query at most requestTimeout. False with the driver's
  // description in *error.
  bool open(const std::string& connectionString, std::chrono::seconds loginTimeout,
            std::chrono::seconds requestTimeout, std::string* error);
  // Connected, and the driver does not report the connection lost.
  bool isOpen() const;
  // Runs fixed SQL text (never built from outside input) waiting at most
  // timeout for each reply of the server, and reads the named columns,
  // found without regard to case. A column that is missing fails the query;
  // so does a query whose rows are still coming after whole (checked between
  // rows), so that a server sending them slowly cannot hold the caller.
  OdbcRows query(const char* sql, const std::vector<std::string>& columns,
                 std::chrono::seconds timeout,
                 std::chrono::milliseconds whole = PeerTimeouts{}.exchange);
  void close();

 private:
  struct Handles;
  std::unique_ptr<Handles> mHandles;
  int mCreationCode = 0;
  bool mOpen = false;
};
