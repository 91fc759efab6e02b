// What a fault run saw, from every side at once: the commands the relay
// sent, the replies it received, what reached the billing server and the
// cloud, and the moments the link was disturbed. The figures and the
// checks at the end are read from it.
//
// Threads: every method may be called from any thread; the note* methods
// are called from the simulators' threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/billing/billing_simulator.h"
#include "sim/cloud/cloud_simulator.h"

namespace soak {

using Clock = std::chrono::steady_clock;

// A payment at the billing server: a deduction or a top-up (awards too).
inline bool IsPayment(const kqsim::BillingRequestRecord& request) {
  return request.type == 2 || request.type == 10;
}

// Everything that happened to one serial number.
struct OrderTrail {
  int accepted = 0;   // sends the relay put on an open link
  int disturbed = 0;  // ... of which the link was disturbed before the reply came
  int replies = 0;
  int successReplies = 0;
  std::optional<Clock::time_point> firstSuccessReply;
  int executions = 0;       // payment requests at the billing server
  int carriedOut = 0;       // ... that it carried out
  int refusedAsDuplicate = 0;
  int sentAfterSuccess = 0;  // ... that came after a success reply had reached the relay
  int confirmations = 0;     // confirmations at the cloud
  int acceptedConfirmations = 0;
};

class SoakRecord final {
 public:
  // Serial numbers with the replies each is waited for (from noteSend).
  using Awaited = std::vector<std::pair<std::string, int>>;

  // A send to the relay; those it could not put on an open link are only
  // counted. Returns the replies the serial number has once this one came.
  int noteSend(const std::string& sn, bool accepted);
  void noteRelayText(const std::string& text);
  void noteBillingRequest(const kqsim::BillingRequestRecord& request, const std::string& outcome);
  void noteCloudRequest(const kqsim::CloudRequestRecord& request, int status);

  // Link disturbances (relay restart or drop, the program killed) move the
  // epoch on at their start and at their end.
  void disturb();
  std::uint64_t epoch() const;
  // Counts the sends of awaited that have no reply yet as disturbed.
  void markDisturbed(const Awaited& awaited);
  // Until every send has its reply or was disturbed, or the time-out;
  // true when so.
  bool waitForQuiet(std::chrono::milliseconds timeout) const;

  // Until every serial number has its replies, the epoch moved on from
  // epoch, or the time-out; true when all replied.
  bool waitForReplies(const Awaited& awaited, std::uint64_t epoch,
                      std::chrono::milliseconds timeout) const;

  std::map<std::string, OrderTrail> trails() const;
  int sends() const;
  std::map<int, int> repliesByCode() const;

 private:
  bool allReplied(const Awaited& awaited) const;
  bool quiet() const;

  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  std::map<std::string, OrderTrail> mTrails;
  std::map<int, int> mCodes;
  int mSends = 0;
  std::uint64_t mEpoch = 0;
};

}  // namespace soak
