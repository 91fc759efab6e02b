// What the order routes of the control port ask of the late confirmations:
// how far they are with one order, and the "confirm now" of the people who
// run the cafe. Implemented by the command side; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "service/journal/order_record.h"

struct LateConfirmationState {
  int attempts = 0;                  // made so far
  std::optional<std::int64_t> next;  // seconds since 1970; none while one runs or none is left
};

enum class ConfirmStart {
  kQueued,          // the confirmation is on its way
  kRunning,         // its task, or a confirmation of it, still runs
  kNotConfirmable,  // its command has no confirmation
};

class OrderConfirmer {
 public:
  // Of an order in state 1; nothing while late confirmations are off.
  virtual std::optional<LateConfirmationState> lateConfirmation(const UnconfirmedOrder& order) = 0;
  // Confirms an order in state 1 to the cloud now, as a late confirmation
  // does (the same request, log lines and state 2 with the success text),
  // whether late confirmations are on or off.
  virtual ConfirmStart confirmNow(const UnconfirmedOrder& order) = 0;

 protected:
  ~OrderConfirmer() = default;
};
