/*
 * Keeps one ODBC connection to the platform's database and, on each poll, turns the result of one
 * fixed query into host records for the sink. start(), and a poll that finds no open connection,
 * go through connect(); a failed open or a failed query goes through close(). The marker is
 * derived from mConnection, so updateMarker() has to run after the connection changes. The probe
 * shares only the opening step and keeps its connection local.
 */
#include "service/adapters/yuren_connector.h"

#include <stdexcept>

#include "base/codec.h"
#include "common/host.h"
#include "common/logger.h"
#include "service/adapters/connection_marker.h"
#include "service/adapters/odbc.h"

namespace {

constexpr std::chrono::seconds kCommandTimeout{3};
constexpr std::chrono::seconds kProbeCommandTimeout{2};
constexpr char kOkayText[] = "charge adapter connect okay.";
// The text logged for a setting the connection string cannot carry; it
// names no value, since the value may be the password.
constexpr char kUnquotable[] = "a connection setting holds \"};\"";

struct PlatformQuery {
  const char* sql;
  std::vector<std::string> columns;  // host, ip, card
};

const PlatformQuery kClients{
    "select sComName, sComIp, _sAccountID from tClient where _sAccountID <> ''",
    {"sComName", "sComIp", "_sAccountID"}};
const PlatformQuery kComputers{
    "select sComputerName, sComputerIP, sUserID from tComputer where sUserID <> ''",
    {"sComputerName", "sComputerIp", "sUserID"}};

bool IsV8(const ChargeSettings& settings) {
  return settings.platformClass == static_cast<long>(ChargePlatform::YurenV8);
}

// The V8 address rule: four dotted numbers printed without leading zeros;
// nothing (with its line) for any other text.
std::optional<std::string> NormaliseV8Ip(const std::string& text) {
  // The count is tested first, so "10.0.0" or "1.2.3.4.5" never reaches IpFormat; both kinds of
  // refusal end at the one log line below.
  if (SplitString(text, '.').size() == 4) {
    try {
      return IpFormat(text);
    } catch (const std::logic_error&) {
      // A part that is no number or does not fit 32 bits: logged below.
    }
  }
  LogMessage(Error, "SearchClientYrV8DB IP error: {}.", text);
  return std::nullopt;
}

// Opens a connection with the settings; false with the line logged.
bool Open(OdbcConnection& connection, const std::string& driver, const ChargeSettings& settings,
          std::chrono::seconds requestTimeout) {
  const std::optional<std::string> text = BuildConnectionString(driver, settings);
  // Preset so that settings which yield no connection string, where open() is never called, still
  // log a reason.
  std::string error = kUnquotable;
  if (text && connection.open(*text, LoginTimeoutOf(settings.mode), requestTimeout, &error)) {
    return true;
  }
  LogMessage(Error, "ado error:{}.", error);
  return false;
}

}  // namespace

YurenConnector::YurenConnector(ConnectorContext context) : mContext(std::move(context)) {}

YurenConnector::~YurenConnector() = default;

void YurenConnector::start() { connect(); }

void YurenConnector::connect() {
  mConnection.reset();
  auto connection = std::make_unique<OdbcConnection>();
  if (!connection->created()) {
    LogMessage(Error, "create connection instance failed:{}.", connection->creationCode());
    return;
  }
  // Stored before it is opened, so that close() can undo a failed open: it drops the object and
  // takes the marker down.
  mConnection = std::move(connection);
  RefreshConnectionSettings(mContext, &mContext.settings);
  if (!Open(*mConnection, mContext.odbcDriver, mContext.settings, kCommandTimeout)) {
    close();
    return;
  }
  updateMarker();
}

void YurenConnector::updateMarker() {
  if (mConnection && mConnection->isOpen()) {
    mContext.marker.set(true, kOkayText);
  } else {
    mContext.marker.set(false, "");
  }
}

void YurenConnector::close() {
  mConnection.reset();
  updateMarker();
}

void YurenConnector::poll() {
  if (!mConnection || !mConnection->isOpen()) {
    connect();
    return;
  }
  const PlatformQuery& query = IsV8(mContext.settings) ? kComputers : kClients;
  const OdbcRows result = mConnection->query(query.sql, query.columns, kCommandTimeout, mContext.timeouts.exchange);
  switch (result.status) {
    // Unlike a failed query, this keeps the connection, so a next poll that finds it open queries
    // again without reconnecting.
    case OdbcRows::Status::NoResultSet: LogMessage(Error, "execute yr query failed."); return;
    case OdbcRows::Status::Failed:
      LogMessage(Error, "ado error:{}.", result.error);
      close();
      return;
    case OdbcRows::Status::Rows: break;
  }
  mContext.sink.sendHostInfo(toRecords(result.rows));
}

// Relies on the column order of PlatformQuery, since the values are read by index. With V8
// settings a row whose address is refused is left out and the others are still reported.
std::vector<HostRecord> YurenConnector::toRecords(
    const std::vector<std::vector<std::string>>& rows) const {
  const bool v8 = IsV8(mContext.settings);
  std::vector<HostRecord> records;
  for (const auto& row : rows) {
    HostRecord record{row[0], row[1], row[2], 0};
    if (v8) {
      std::optional<std::string> ip = NormaliseV8Ip(record.ip);
      if (!ip) continue;
      record.ip = std::move(*ip);
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Uses the settings as given, without the refresh that connect() does, and the shorter command
// time-out. The local connection is destroyed on return.
bool YurenConnector::probe(const std::string& odbcDriver, const ChargeSettings& settings) {
  OdbcConnection connection;
  if (!connection.created()) return false;
  return Open(connection, odbcDriver, settings, kProbeCommandTimeout);
}
