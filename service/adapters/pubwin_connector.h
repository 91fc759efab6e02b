// The connector of the platform reached over its own framed TCP protocol
// (class 3).
#pragma once

#include "service/adapters/charge_connector.h"

class PubwinConnector final : public ChargeConnector {
 public:
  explicit PubwinConnector(ConnectorContext context) : mContext(std::move(context)) {}

  void start() override;
  // Ends with the marker down: "charge adapter connect failed.".
  void close() override;
  void poll() override;

 private:
  ConnectorContext mContext;
};
