#include "service/adapters/pubwin_connector.h"

#include "service/adapters/connection_marker.h"

void PubwinConnector::start() {}

void PubwinConnector::close() { mContext.marker.set(false, ""); }

void PubwinConnector::poll() {}
