/*
 * Checks how charge settings become an ODBC connection string and how a connection behaves once
 * opened with one. The string tests need no database: they compare the built text, or expect none
 * for a value that cannot be quoted. The connection tests write a small SQLite database into a
 * temporary directory, open it through OpenYurenDatabase() and query it. The last test dials a
 * listener that stays silent, to measure the login time-out.
 */
#include "service/adapters/odbc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/adapters/yuren_fixture.h"
#include "tests/support/silent_listener.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The arguments follow the order mode, address, user, password, database; four of them are
// strings, so a swapped pair still compiles.
ChargeSettings Settings(long mode, std::string addr, std::string user, std::string pwd,
                        std::string database) {
  ChargeSettings settings;
  settings.mode = mode;
  settings.addr = std::move(addr);
  settings.user = std::move(user);
  settings.pwd = std::move(pwd);
  settings.database = std::move(database);
  return settings;
}

// Writes a fresh Yuren database into dir and opens connection on it in the
// login form, changed first by adjust; the failure, empty when it opened.
std::string OpenYurenDatabase(const std::filesystem::path& dir, OdbcConnection& connection,
                              const std::function<void(ChargeSettings&)>& adjust = {}) {
  // Each step has its own failure text, so comparing the result with "" prints which step went
  // wrong.
  if (!testing_support::WriteYurenDatabase(dir / "yr.db")) return "database not written";
  ChargeSettings settings = testing_support::YurenSettings(2, dir / "yr.db");
  // Applied last, so a test can override any of the fixture's values; the default is an empty
  // function, which tests as false.
  if (adjust) adjust(settings);
  const auto text = BuildConnectionString(testing_support::kSqliteOdbcDriver, settings);
  if (!text) return "no connection string";
  std::string error;
  return connection.open(*text, 3s, 3s, &error) ? "" : "not opened: " + error;
}

// One row of the table below; the name appears in the failure message.
struct StringCase {
  const char* name;
  std::string driver;
  ChargeSettings settings;
  std::string expected;
};

// Mode 1 gives the integrated form and leaves out user and password even when they are set; modes
// 0 and 2 give the login form. A value is put in braces only when it needs them: for a semicolon,
// a brace, or a blank at either end. Inside the braces a closing brace is doubled and an opening
// one is not, so "a}b" becomes {a}}b} and "{db" becomes {{db}.
TEST(ConnectionString, ModesAndQuotedValues) {
  // Every form ends with this attribute, whatever the driver.
  const std::string tail = "TDS_Version=7.1;";
  const StringCase cases[] = {
      {"integrated", "FreeTDS", Settings(1, "10.0.0.5", "sa", "pw", "yr"),
       "Driver=FreeTDS;Server=10.0.0.5;Database=yr;Trusted_Connection=yes;LoginTimeout=3;" + tail},
      {"login", "FreeTDS", Settings(2, "10.0.0.5", "sa", "pw", "yr"),
       "Driver=FreeTDS;Server=10.0.0.5;UID=sa;PWD=pw;Database=yr;" + tail},
      {"mode 0 logs in", "FreeTDS", Settings(0, "srv\\inst", "u", "", ""),
       "Driver=FreeTDS;Server=srv\\inst;UID=u;PWD=;Database=;" + tail},
      {"inner blanks stay", "ODBC Driver 18 for SQL Server", Settings(2, "a b", "u", "p q", "d"),
       "Driver=ODBC Driver 18 for SQL Server;Server=a b;UID=u;PWD=p q;Database=d;" + tail},
      {"server adds a driver", "FreeTDS", Settings(2, "h;Driver=/tmp/evil.so", "u", "p", "d"),
       "Driver=FreeTDS;Server={h;Driver=/tmp/evil.so};UID=u;PWD=p;Database=d;" + tail},
      {"password adds a password", "FreeTDS", Settings(2, "h", "u", "x;PWD=y", "d"),
       "Driver=FreeTDS;Server=h;UID=u;PWD={x;PWD=y};Database=d;" + tail},
      {"closing brace doubled", "FreeTDS", Settings(2, "h", "u", "a}b", "d}"),
       "Driver=FreeTDS;Server=h;UID=u;PWD={a}}b};Database={d}}};" + tail},
      {"opening brace", "FreeTDS", Settings(1, "h", "", "", "{db"),
       "Driver=FreeTDS;Server=h;Database={{db};Trusted_Connection=yes;LoginTimeout=3;" + tail},
      {"edge blanks", "FreeTDS", Settings(2, " h", "u ", "p", "d"),
       "Driver=FreeTDS;Server={ h};UID={u };PWD=p;Database=d;" + tail},
      {"driver name quoted too", "Free;TDS", Settings(1, "h", "", "", "d"),
       "Driver={Free;TDS};Server=h;Database=d;Trusted_Connection=yes;LoginTimeout=3;" + tail},
  };
  for (const auto& c : cases) {
    const auto built = BuildConnectionString(c.driver, c.settings);
    // Has to hold before the next line dereferences the result.
    ASSERT_TRUE(built.has_value()) << c.name;
    EXPECT_EQ(*built, c.expected) << c.name;
  }
}

// FreeTDS ends a braced value at its first "};" whatever the doubling, so
// such a value would add attributes there: no string is built.
TEST(ConnectionString, ValueHoldingBraceSemicolonBuildsNothing) {
  // A closing brace alone is accepted, as "a}b" is above; it is the semicolon right after it that
  // rules this value out. The value is tried in each of the five places, because each one goes
  // into the string.
  const std::string evil = "x};Driver=/tmp/evil.so;PWD={y";
  EXPECT_FALSE(BuildConnectionString(evil, Settings(2, "h", "u", "p", "d")));
  EXPECT_FALSE(BuildConnectionString("FreeTDS", Settings(2, evil, "u", "p", "d")));
  EXPECT_FALSE(BuildConnectionString("FreeTDS", Settings(2, "h", evil, "p", "d")));
  EXPECT_FALSE(BuildConnectionString("FreeTDS", Settings(2, "h", "u", evil, "d")));
  // Mode 1 here, so the integrated form is covered as well.
  EXPECT_FALSE(BuildConnectionString("FreeTDS", Settings(1, "h", "u", "p", evil)));
}

// The integrated form also carries LoginTimeout=3 in its string, which matches the three seconds
// here. Mode 0 counts as a login, as it does for the string.
TEST(ConnectionString, LoginTimeoutThreeSecondsIntegratedFifteenOtherwise) {
  EXPECT_EQ(LoginTimeoutOf(1), 3s);
  EXPECT_EQ(LoginTimeoutOf(2), 15s);
  EXPECT_EQ(LoginTimeoutOf(0), 15s);
}

// The driver manager picks the driver from the last "Driver=" it reads: a
// quoted value that tries to name another one stays one value.
TEST(OdbcConnection, QuotedValueCannotChangeTheDriver) {
  testing_support::TempDir dir;
  OdbcConnection connection;
  ASSERT_TRUE(connection.created());
  EXPECT_EQ(OpenYurenDatabase(dir.path(), connection,
                              [](ChargeSettings& settings) {
                                // The semicolon forces braces around the whole password. The
                                // driver named inside does not exist, so the connection could not
                                // open if that part were read as an attribute; opening proves it
                                // was not.
                                settings.pwd = "x;Driver=/nonexistent/evil.so";
                              }),
            "");
}

TEST(OdbcConnection, ColumnsByNameWithoutCaseAndNullAsEmpty) {
  testing_support::TempDir dir;
  OdbcConnection connection;
  ASSERT_EQ(OpenYurenDatabase(dir.path(), connection), "");
  EXPECT_TRUE(connection.isOpen());

  // The select lists the address first, but the names asked for put the computer name first. The
  // rows follow the names asked for, matched without regard to case.
  const OdbcRows rows = connection.query("select sComIp, sComName from tClient where sComName < 'PC03'",
                                         {"SCOMNAME", "scomip"}, 3s);
  ASSERT_EQ(rows.status, OdbcRows::Status::Rows) << rows.error;
  EXPECT_EQ(rows.rows, (std::vector<std::vector<std::string>>{{"PC01", "10.0.0.1"}, {"PC02", ""}}));

  // The statement itself is valid; asking for a column that its result does not have fails the
  // query.
  const OdbcRows missing = connection.query("select sComName from tClient", {"sComIp"}, 3s);
  EXPECT_EQ(missing.status, OdbcRows::Status::Failed);
  // The connection is still usable after the failure above, and this error comes from the driver,
  // so it names the missing table.
  const OdbcRows bad = connection.query("select missingColumn from tMissing", {"missingColumn"}, 3s);
  EXPECT_EQ(bad.status, OdbcRows::Status::Failed);
  EXPECT_NE(bad.error.find("tMissing"), std::string::npos) << bad.error;
}

// Each reply of the server has its own time-out; the rows as a whole have
// another, so a server sending one row at a time cannot hold the poll.
TEST(OdbcConnection, RowsStillComingAfterTheQuerysWholeTimeFailTheQuery) {
  testing_support::TempDir dir;
  OdbcConnection connection;
  ASSERT_EQ(OpenYurenDatabase(dir.path(), connection), "");

  // A whole time of zero is over by the first row, which tests the limit without needing a slow
  // server.
  const OdbcRows late = connection.query("select sComName from tClient", {"sComName"}, 3s, 0ms);
  EXPECT_EQ(late.status, OdbcRows::Status::Failed);
  EXPECT_EQ(late.error, "the query's rows took too long");
  // Rows already read are dropped, so a caller cannot take part of the table for all of it.
  EXPECT_TRUE(late.rows.empty());
  // The condition matches nothing. With no row to fetch, the limit of zero does not matter and an
  // empty result is a success.
  const OdbcRows none = connection.query("select sComName from tClient where 0", {"sComName"}, 3s, 0ms);
  EXPECT_EQ(none.status, OdbcRows::Status::Rows) << none.error;
  // Without the fourth argument the usual limit applies, and the connection works again after the
  // failed query.
  EXPECT_EQ(connection.query("select sComName from tClient", {"sComName"}, 3s).rows.size(), 4u);
}

// A server that accepts the connection and never answers holds a login for
// the login time-out only (FreeTDS tries no second protocol version).
TEST(OdbcConnection, SilentServerFailsTheLoginInAboutThreeSeconds) {
  testing_support::SilentListener server;
  ASSERT_NE(server.port(), 0);
  // The port follows the address after a comma, the SQL Server way of writing it. Mode 1 selects
  // the form with the short login time-out.
  ChargeSettings settings = Settings(1, "127.0.0.1," + std::to_string(server.port()), "", "", "yr");
  OdbcConnection connection;
  ASSERT_TRUE(connection.created());
  std::string error;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection.open(*BuildConnectionString("FreeTDS", settings), LoginTimeoutOf(1), 3s, &error));
  const auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that the login really waited and was not refused at once. The upper
  // bound lies well under six seconds, so a second attempt of three seconds would fail the test.
  EXPECT_GE(took, 2500ms);
  EXPECT_LE(took, 4500ms);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(connection.isOpen());
}

}  // namespace
