// One billing platform's connection, behind the interface ChargeAdapter
// drives. ChargeAdapter picks the connector from charge.conf, logs the start
// and close lines and owns the connector while it is started; a connector
// makes only its own platform's calls.
//
// Threads: start, close and poll are called only by ChargeAdapter, never at
// the same time (start-up, the periodic worker, or "/change" with the worker
// stopped). A connector's own callbacks may come from other threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "service/adapters/host_record.h"

namespace platform {
class Env;
}
class ConnectionMarker;

// The [config] keys of charge.conf, read at every adapter start (and by the
// SQL Server and Pubwin connectors at every connect). Texts are cut to 63
// characters, as the platform's own reader does.
struct ChargeSettings {
  long platformClass = 1;
  std::string addr;  // empty when absent; Extend uses "0.0.0.0" then
  long port = 11015;
  long mode = 1;
  std::string database;
  std::string user;
  std::string pwd;  // secret: never logged
};

// Where connectors deliver their logged-on computers. Both queue one "chhost"
// message; any thread.
class HostInfoSink {
 public:
  virtual ~HostInfoSink() = default;
  // Cards in Base64 (Extend, Yuren, YurenV8, Pubwin).
  virtual void sendHostInfo(const std::vector<HostRecord>& records) = 0;
  // Cards unchanged (Yuren11, TongLian).
  virtual void sendHostInfoRaw(const std::vector<HostRecord>& records) = 0;
};

// How long a connector waits on its platform's server: each connect, read
// or write, and one whole exchange (a request and its answer, or a query
// and its rows), so that a server answering a byte at a time within the
// first limit still cannot hold the periodic thread past the second.
struct PeerTimeouts {
  std::chrono::milliseconds io{3000};
  std::chrono::milliseconds exchange{10000};
};

// What a connector is given at construction; every reference outlives it.
struct ConnectorContext {
  ChargeSettings settings;
  HostInfoSink& sink;
  ConnectionMarker& marker;
  platform::Env& env;
  std::string sdkAccessKey;  // secret: never logged
  std::string odbcDriver;
  // Reads charge.conf anew, so that a corrected file counts at the next
  // reconnect; empty: settings stay as given.
  std::function<ChargeSettings()> readSettings;
  PeerTimeouts timeouts;
};

// The connection keys (addr, port, mode, database, user, pwd) of a fresh
// read into *settings; the platform class stays the connector's own.
void RefreshConnectionSettings(const ConnectorContext& context, ChargeSettings* settings);

class ChargeConnector {
 public:
  virtual ~ChargeConnector() = default;
  // Connects; a failure is logged and left to the polls to retry.
  virtual void start() = 0;
  // Disconnects and updates the marker as the platform's rules say.
  virtual void close() = 0;
  // One pass of collecting the logged-on computers and reporting them.
  virtual void poll() = 0;
};
