// The adapter to the cafe's billing system. The platform connectors arrive
// with their own work; until then the adapter starts, polls and closes
// without a platform.
#pragma once

class ChargeAdapter {
 public:
  ChargeAdapter() = default;
  virtual ~ChargeAdapter() = default;
  ChargeAdapter(const ChargeAdapter&) = delete;
  ChargeAdapter& operator=(const ChargeAdapter&) = delete;

  bool start() { return true; }
  void close() {}
  // Pushes host information to the relay where the platform supports it.
  void poll() {}
};
