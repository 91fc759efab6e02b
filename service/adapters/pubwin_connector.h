// The connector of the platform reached over its own framed TCP protocol
// (class 3): one connection to the Pubwin server, and at every poll one
// fixed request and one framed answer listing the logged-on computers.
// The marker is up exactly while the connection is open.
//
// Threads: start, close and poll only (never at the same time); start blocks
// for at most the connect time-out, poll for at most the exchange time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/adapters/charge_connector.h"

class PubwinExchangeDeadline;
class PubwinSocket;

class PubwinConnector final : public ChargeConnector {
 public:
  // Every read, write and connect gives up after this long (the context's
  // timeouts.io). The connect gets one too, so an address that drops
  // packets does not hold the periodic worker for minutes; the whole
  // exchange of a poll ends after timeouts.exchange, however the server
  // spaces its bytes.
  static constexpr std::chrono::milliseconds kTimeout = PeerTimeouts{}.io;

  explicit PubwinConnector(ConnectorContext context);
  ~PubwinConnector() override;  // closes the connection, leaves the marker
  PubwinConnector(const PubwinConnector&) = delete;
  PubwinConnector& operator=(const PubwinConnector&) = delete;

  // Connects to addr:port and publishes the state on the marker.
  void start() override;
  // Ends with the marker down: "charge adapter connect failed.".
  void close() override;
  // Reconnects when closed (and does nothing else); otherwise asks for the
  // logged-on computers and reports them with cards in Base64. A failed
  // exchange closes the connection; an answer that is not JSON keeps it.
  void poll() override;

 private:
  bool connect();
  void publishState();
  // The body of one answer; false, after logging why, when the exchange failed.
  bool requestMachines(std::string* body);
  bool sendRequest(const PubwinExchangeDeadline& deadline);
  void reportHosts(const std::string& body);

  ConnectorContext mContext;
  std::unique_ptr<PubwinSocket> mSocket;
};
