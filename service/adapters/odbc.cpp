/*
 * Runs queries over ODBC and returns the wanted columns as text. BuildConnectionString makes the
 * string that open connects with; query then executes on a statement of its own, and FetchRows
 * finds the columns by name and reads row after row until the data or the time runs out. Failures
 * come back as a status or an error text taken from the driver's diagnostics. The environment and
 * connection handles live as long as the object, so open can follow close on the same connection.
 */
#include "service/adapters/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>

namespace {

constexpr long kIntegratedMode = 1;
constexpr std::chrono::seconds kIntegratedLoginTimeout{3};
constexpr std::chrono::seconds kProviderLoginTimeout{15};
// FreeTDS's automatic version tries a second protocol after a login that
// timed out, doubling the wait; a fixed version keeps the login bounded.
// 7.1 is the oldest SQL Server release's and every later one accepts it.
constexpr char kTdsVersion[] = "TDS_Version=7.1;";

// Braces are needed where a character would end or open a value, or where an outer space could be
// lost: "a;b" and " a" need them, "a b" and an empty value do not.
bool NeedsBraces(const std::string& value) {
  if (value.find_first_of(";{}") != std::string::npos) return true;
  return !value.empty() && (value.front() == ' ' || value.back() == ' ');
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Owns one ODBC handle of the given type and frees it on destruction. It cannot be copied, since
// two owners would free the same handle twice.
template <SQLSMALLINT Type>
class Handle final {
 public:
  Handle() = default;
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  SQLRETURN allocate(SQLHANDLE parent) {
    reset();
    const SQLRETURN rc = SQLAllocHandle(Type, parent, &mHandle);
    // A failed allocation leaves the null handle, so reset has nothing to free and created can
    // test for it.
    if (!SQL_SUCCEEDED(rc)) mHandle = SQL_NULL_HANDLE;
    return rc;
  }
  void reset() {
    if (mHandle != SQL_NULL_HANDLE) SQLFreeHandle(Type, mHandle);
    mHandle = SQL_NULL_HANDLE;
  }
  SQLHANDLE get() const { return mHandle; }

 private:
  SQLHANDLE mHandle = SQL_NULL_HANDLE;
};

using Statement = Handle<SQL_HANDLE_STMT>;

// The first diagnostic's message, as the provider's error description.
std::string Describe(SQLSMALLINT type, SQLHANDLE handle) {
  SQLCHAR state[6] = {};
  SQLCHAR message[SQL_MAX_MESSAGE_LENGTH] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  const SQLRETURN rc =
      SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
  // Without a diagnostic, or with a null handle, the description is empty; callers must not take
  // an empty error for success.
  if (!SQL_SUCCEEDED(rc)) return {};
  return reinterpret_cast<const char*>(message);
}

// ODBC takes integer attributes by value in the pointer argument, so 15 s travels as the number 15
// and is never dereferenced.
SQLPOINTER Seconds(std::chrono::seconds value) {
  return reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(value.count()));
}

// Column numbers of the wanted names, without regard to case; nothing for
// a name the result does not have.
std::optional<std::vector<SQLUSMALLINT>> FindColumns(SQLHSTMT statement, SQLSMALLINT count,
                                                     const std::vector<std::string>& wanted) {
  std::vector<std::string> names;
  for (SQLSMALLINT i = 1; i <= count; ++i) {
    SQLCHAR name[256] = {};
    SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!SQL_SUCCEEDED(SQLDescribeCol(statement, i, name, sizeof name, &length, &type, &size,
                                      &digits, &nullable))) {
      return std::nullopt;
    }
    names.push_back(Lower(reinterpret_cast<const char*>(name)));
  }
  std::vector<SQLUSMALLINT> numbers;
  for (const auto& column : wanted) {
    const auto found = std::find(names.begin(), names.end(), Lower(column));
    if (found == names.end()) return std::nullopt;
    // ODBC counts columns from 1, so the name found at index 0 is column 1. When names repeat, the
    // first match wins.
    numbers.push_back(static_cast<SQLUSMALLINT>(found - names.begin() + 1));
  }
  return numbers;
}

// One value of the current row as text, NULL as empty; read in pieces so
// that no length limit applies.
bool ReadText(SQLHSTMT statement, SQLUSMALLINT column, std::string* out) {
  out->clear();
  char buffer[512];
  for (;;) {
    SQLLEN indicator = 0;
    // Repeated calls on one column continue where the last stopped. A 1200-byte value arrives as
    // 511, 511 and 178 bytes, the first two with SQL_SUCCESS_WITH_INFO.
    const SQLRETURN rc = SQLGetData(statement, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
    if (rc == SQL_NO_DATA) return true;
    if (!SQL_SUCCEEDED(rc)) return false;
    // This comes before any append because the null indicator is a negative number, not a length.
    if (indicator == SQL_NULL_DATA) return true;
    const bool whole = rc == SQL_SUCCESS && indicator != SQL_NO_TOTAL &&
                       indicator < static_cast<SQLLEN>(sizeof buffer);
    // A cut piece fills the buffer but for its terminating NUL, hence one byte less than its size;
    // the indicator then tells what was left before the call, not what was delivered.
    out->append(buffer, whole ? static_cast<std::size_t>(indicator) : sizeof buffer - 1);
    if (rc == SQL_SUCCESS) return true;
  }
}

OdbcRows Failed(SQLHSTMT statement) {
  OdbcRows result;
  result.status = OdbcRows::Status::Failed;
  result.error = Describe(SQL_HANDLE_STMT, statement);
  return result;
}

OdbcRows FetchRows(SQLHSTMT statement, const std::vector<std::string>& columns,
                   std::chrono::steady_clock::time_point end) {
  SQLSMALLINT count = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(statement, &count))) return Failed(statement);
  // A statement that produces no columns, such as an update, is told apart from a query with no
  // rows, which ends as Rows with an empty list.
  if (count == 0) return OdbcRows{OdbcRows::Status::NoResultSet, {}, {}};
  const auto numbers = FindColumns(statement, count, columns);
  if (!numbers) {
    return OdbcRows{OdbcRows::Status::Failed, {}, "a column of the query is missing"};
  }
  OdbcRows result;
  result.status = OdbcRows::Status::Rows;
  SQLRETURN rc;
  while (SQL_SUCCEEDED(rc = SQLFetch(statement))) {
    // Checked after each fetched row, so it bounds a long result but does not interrupt a fetch
    // that blocks. Rows already read are dropped, so the caller never gets a partial list as a
    // success.
    if (std::chrono::steady_clock::now() >= end) {
      return OdbcRows{OdbcRows::Status::Failed, {}, "the query's rows took too long"};
    }
    std::vector<std::string> row(numbers->size());
    for (std::size_t i = 0; i < numbers->size(); ++i) {
      if (!ReadText(statement, (*numbers)[i], &row[i])) return Failed(statement);
    }
    result.rows.push_back(std::move(row));
  }
  // The loop ends on the end of the data or on an error; only the first counts as a complete
  // result.
  if (rc != SQL_NO_DATA) return Failed(statement);
  SQLCloseCursor(statement);
  return result;
}

}  // namespace

// Inside braces a closing brace is doubled so that it does not end the value: "a;b}" becomes
// "{a;b}}}".
std::string QuoteOdbcValue(const std::string& value) {
  if (!NeedsBraces(value)) return value;
  std::string quoted = "{";
  for (const char c : value) {
    quoted += c;
    if (c == '}') quoted += '}';
  }
  return quoted + "}";
}

std::optional<std::string> BuildConnectionString(const std::string& driver,
                                                 const ChargeSettings& settings) {
  for (const std::string* value :
       {&driver, &settings.addr, &settings.database, &settings.user, &settings.pwd}) {
    // A closing brace followed by a semicolon in any value refuses the whole string, before
    // quoting is tried.
    if (value->find("};") != std::string::npos) return std::nullopt;
  }
  std::string text = "Driver=" + QuoteOdbcValue(driver) + ";Server=" + QuoteOdbcValue(settings.addr) + ";";
  if (settings.mode == kIntegratedMode) {
    // The 3 repeats kIntegratedLoginTimeout, which open receives through LoginTimeoutOf; change
    // both together.
    text += "Database=" + QuoteOdbcValue(settings.database) + ";Trusted_Connection=yes;LoginTimeout=3;";
  } else {
    text += "UID=" + QuoteOdbcValue(settings.user) + ";PWD=" + QuoteOdbcValue(settings.pwd) +
            ";Database=" + QuoteOdbcValue(settings.database) + ";";
  }
  return text + kTdsVersion;
}

std::chrono::seconds LoginTimeoutOf(long mode) {
  return mode == kIntegratedMode ? kIntegratedLoginTimeout : kProviderLoginTimeout;
}

struct OdbcConnection::Handles {
  // Declared before the connection so that it is freed after it.
  Handle<SQL_HANDLE_ENV> environment;
  Handle<SQL_HANDLE_DBC> connection;
};

OdbcConnection::OdbcConnection() : mHandles(std::make_unique<Handles>()) {
  SQLRETURN rc = mHandles->environment.allocate(SQL_NULL_HANDLE);
  if (SQL_SUCCEEDED(rc)) {
    // The version must be set before a connection is allocated from the environment; the driver
    // manager refuses the allocation otherwise.
    rc = SQLSetEnvAttr(mHandles->environment.get(), SQL_ATTR_ODBC_VERSION,
                       reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  if (SQL_SUCCEEDED(rc)) rc = mHandles->connection.allocate(mHandles->environment.get());
  // Holds 0 or the return code of the first step that failed, as each later step is skipped.
  mCreationCode = SQL_SUCCEEDED(rc) ? 0 : rc;
}

OdbcConnection::~OdbcConnection() { close(); }

bool OdbcConnection::created() const { return mHandles->connection.get() != SQL_NULL_HANDLE; }

bool OdbcConnection::open(const std::string& connectionString, std::chrono::seconds loginTimeout,
                          std::chrono::seconds requestTimeout, std::string* error) {
  // An open connection is dropped first, because a handle that is already connected cannot connect
  // again.
  close();
  SQLHDBC connection = mHandles->connection.get();
  // A driver that cannot honour a time-out says so; the connect goes on.
  SQLSetConnectAttr(connection, SQL_ATTR_LOGIN_TIMEOUT, Seconds(loginTimeout), 0);
  SQLSetConnectAttr(connection, SQL_ATTR_CONNECTION_TIMEOUT, Seconds(requestTimeout), 0);
  std::string text = connectionString;
  // The call wants a writable buffer, hence the copy. With no prompt allowed, an incomplete string
  // fails instead of opening a dialog.
  const SQLRETURN rc = SQLDriverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                        static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr,
                                        SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    *error = Describe(SQL_HANDLE_DBC, connection);
    return false;
  }
  mOpen = true;
  return true;
}

bool OdbcConnection::isOpen() const {
  // Tells whether the driver still believes in the connection; mOpen stays true on a dead one, so
  // close still disconnects it.
  if (!mOpen) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc =
      SQLGetConnectAttr(mHandles->connection.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  // A driver that cannot tell is taken at its word that it is connected.
  return !SQL_SUCCEEDED(rc) || dead != SQL_CD_TRUE;
}

OdbcRows OdbcConnection::query(const char* sql, const std::vector<std::string>& columns,
                               std::chrono::seconds timeout, std::chrono::milliseconds whole) {
  // The clock starts before execution: with whole at 10 s, a statement that runs for 8 s leaves 2
  // s for its rows.
  const auto end = std::chrono::steady_clock::now() + whole;
  Statement statement;
  if (!mOpen || !SQL_SUCCEEDED(statement.allocate(mHandles->connection.get()))) {
    return OdbcRows{OdbcRows::Status::Failed, {}, Describe(SQL_HANDLE_DBC, mHandles->connection.get())};
  }
  SQLSetStmtAttr(statement.get(), SQL_ATTR_QUERY_TIMEOUT, Seconds(timeout), 0);
  const SQLRETURN rc =
      SQLExecDirect(statement.get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
  // ODBC 3 reports an update or delete that touched no rows this way, so it is not a failure.
  if (rc == SQL_NO_DATA) return OdbcRows{OdbcRows::Status::NoResultSet, {}, {}};
  if (!SQL_SUCCEEDED(rc)) return Failed(statement.get());
  return FetchRows(statement.get(), columns, end);
}

void OdbcConnection::close() {
  if (!mOpen) return;
  // ODBC requires the disconnect before the connection handle is freed, which is why the
  // destructor calls close ahead of its members' release.
  SQLDisconnect(mHandles->connection.get());
  mOpen = false;
}
