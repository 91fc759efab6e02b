// The connector of the platforms that keep their data in a SQL Server
// database (classes 2 and 4).
#pragma once

#include "service/adapters/charge_connector.h"

class YurenConnector final : public ChargeConnector {
 public:
  explicit YurenConnector(ConnectorContext context) : mContext(std::move(context)) {}

  void start() override;
  // Ends with the marker down: "charge adapter connect failed.".
  void close() override;
  void poll() override;

 private:
  ConnectorContext mContext;
};
