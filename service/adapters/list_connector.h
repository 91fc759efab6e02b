// The connector of the platforms whose logged-on computers arrive from
// outside (yuren11.0 pushes card records to the control port, TongLian sends
// on/off lists over the link): up from start to close, and each poll reports
// the current list with cards unchanged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/adapters/charge_connector.h"

class ListConnector final : public ChargeConnector {
 public:
  using Records = std::function<std::vector<HostRecord>()>;

  // okayText is logged when start raises the marker; records gives the list
  // at each poll (on the poller's thread).
  ListConnector(ConnectorContext context, std::string okayText, Records records);

  void start() override;
  void close() override;
  void poll() override;

 private:
  ConnectorContext mContext;
  std::string mOkayText;
  Records mRecords;
};
