#include "service/adapters/yuren_connector.h"

#include "service/adapters/connection_marker.h"

void YurenConnector::start() {}

void YurenConnector::close() { mContext.marker.set(false, ""); }

void YurenConnector::poll() {}
