// A billing database of the SQL Server platforms as a SQLite file, read
// through the SQLite3 ODBC driver (loaded by its path).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "service/adapters/charge_connector.h"

namespace testing_support {

inline constexpr char kSqliteOdbcDriver[] = KQ_SQLITE3_ODBC;

// tClient (class 2) and tComputer (class 4) with the rows the tests expect.
inline const char kYurenRows[] = R"sql(
  create table tClient(sComName text, sComIp text, _sAccountID text);
  insert into tClient values ('PC01', '10.0.0.1', 'acc-1');
  insert into tClient values ('PC02', null, 'acc-2');
  insert into tClient values ('PC03', '10.0.0.3', '');
  insert into tClient values ('PC04', '10.0.0.4', 'acc-4');
  create table tComputer(sComputerName text, sComputerIP text, sUserID text);
  insert into tComputer values ('V01', '010.000.001.002', 'user-1');
  insert into tComputer values ('V02', '10.0.0', 'user-2');
  insert into tComputer values ('V03', '192.168.1.3', 'user-3');
  insert into tComputer values ('V04', '192.168.1.4', '');
)sql";

// Writes the database file; false when SQLite refuses.
inline bool WriteYurenDatabase(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, kYurenRows, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Login form (mode 2): the SQLite driver reads only the database.
inline ChargeSettings YurenSettings(long platformClass, const std::filesystem::path& file) {
  ChargeSettings settings;
  settings.platformClass = platformClass;
  settings.mode = 2;
  settings.addr = "localhost";
  settings.user = "sa";
  settings.pwd = "not-logged-7Hq";
  settings.database = file.string();
  return settings;
}

}  // namespace testing_support
