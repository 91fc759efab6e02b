// The connector of the billing platform reached through the SDK library
// (class 1). The library is process-wide and its status callback carries no
// user pointer, so at most one connector is the library's status target.
// The SDK's connection flag changes only together with the connection
// marker, under the marker's lock.
#pragma once

#include <cstdint>

#include "service/adapters/charge_connector.h"

class ExtendBillingSdk;
struct ExtendSdkEntry;

class ExtendConnector final : public ChargeConnector {
 public:
  // sdk outlives the connector (and every request it sent).
  ExtendConnector(ConnectorContext context, ExtendBillingSdk& sdk);
  // Stops being the status target when close was not called.
  ~ExtendConnector() override;
  ExtendConnector(const ExtendConnector&) = delete;
  ExtendConnector& operator=(const ExtendConnector&) = delete;

  // Initialises the library for addr (at most 63 UTF-16 units; "0.0.0.0"
  // when empty) with the access key, and becomes its status target. When
  // the library cannot be loaded (logged at Error) the platform stays down.
  void start() override;
  // Status callbacks are ignored from here on and the SDK's flag is cleared,
  // so new commands meet a platform that is down; then waits for the
  // requests under way to call back (at most their time-out and a margin),
  // disconnects, waits 2 s and uninitialises (without a library: only the
  // flag). The caller removes the marker.
  void close() override;
  // Asks for the logged-on computers; nothing while disconnected.
  void poll() override;

  // The library's status callback, on its threads.
  static void onStatus(bool connected);
  // The answer to poll's request, on the library's threads; user is the
  // HostInfoSink, which outlives the library's callbacks.
  static void onHostInfo(std::uint32_t code, const char* text, void* user);

 private:
  void stopStatus();

  ConnectorContext mContext;
  ExtendBillingSdk& mSdk;
  const ExtendSdkEntry* mLibrary = nullptr;  // from start; null without a library
};
