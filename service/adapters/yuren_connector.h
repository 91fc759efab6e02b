// The connector of the platforms that keep their data in a SQL Server
// database (classes 2 and 4), over ODBC with the driver of the context.
// One connection, opened at start and reopened by the polls once lost; each
// poll reads the logged-on computers and reports them with cards in Base64.
// No wait on the server lasts longer than the login or query time-out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/adapters/charge_connector.h"

class OdbcConnection;

class YurenConnector final : public ChargeConnector {
 public:
  explicit YurenConnector(ConnectorContext context);
  ~YurenConnector() override;
  YurenConnector(const YurenConnector&) = delete;
  YurenConnector& operator=(const YurenConnector&) = delete;

  // Connects; a failure logs "ado error:{}." and ends with the marker down.
  void start() override;
  // Ends with the marker down: "charge adapter connect failed.".
  void close() override;
  // Reconnects when not connected (nothing else then), otherwise reports
  // the logged-on computers; a failing query logs "ado error:{}." and
  // closes, so that the next poll reconnects.
  void poll() override;

  // The database test of "/detect": a connection of its own, opened and
  // closed again; false (provider errors logged) when it cannot be opened.
  // Touches no connector. Any thread.
  static bool probe(const std::string& odbcDriver, const ChargeSettings& settings);

 private:
  void connect();
  void updateMarker();
  std::vector<HostRecord> toRecords(const std::vector<std::vector<std::string>>& rows) const;

  ConnectorContext mContext;
  std::unique_ptr<OdbcConnection> mConnection;  // null while closed
};
