// The system's own ODBC driver name, the default of the billing database
// connection.
#pragma once

namespace platform {

// The ODBC driver for SQL Server that every installation of the system has:
// Windows ships "SQL Server"; on Debian it is FreeTDS's.
#ifdef _WIN32
inline constexpr char kSystemSqlServerDriver[] = "SQL Server";
#else
inline constexpr char kSystemSqlServerDriver[] = "FreeTDS";
#endif

}  // namespace platform
