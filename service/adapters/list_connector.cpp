/*
 * Keeps the marker up from start to close without contacting any platform, and on each poll passes
 * the current records to the sink.
 */
#include "service/adapters/list_connector.h"

#include "service/adapters/connection_marker.h"

ListConnector::ListConnector(ConnectorContext context, std::string okayText, Records records)
    : mContext(std::move(context)), mOkayText(std::move(okayText)), mRecords(std::move(records)) {}

void ListConnector::start() { mContext.marker.set(true, mOkayText); }

void ListConnector::close() { mContext.marker.remove(); }

// Without a records function an empty list is still sent.
void ListConnector::poll() { mContext.sink.sendHostInfoRaw(mRecords ? mRecords() : std::vector<HostRecord>{}); }
