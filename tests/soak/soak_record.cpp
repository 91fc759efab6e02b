/*
 * Keeps one tally per serial number, built by matching regular expressions against the texts seen
 * at the relay, the billing server and the cloud. The note methods parse before taking the one
 * mutex, then update the trail under it. Waiters sleep on a condition variable that replies and
 * epoch moves signal, so a sender stops waiting once its answers are in or the link was disturbed.
 */
#include "tests/soak/soak_record.h"

#include <regex>

#include "sim/billing/billing_ledger.h"

namespace soak {
namespace {

// Gives an empty string when nothing matches, which callers treat as a missing field.
std::string FirstGroup(const std::string& text, const std::regex& pattern) {
  std::smatch match;
  return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

}  // namespace

int SoakRecord::noteSend(const std::string& sn, bool accepted) {
  std::lock_guard<std::mutex> hold(mLock);
  ++mSends;
  // Creates the trail even for a send that was not accepted; with accepted still 0, it never holds
  // up quiet().
  OrderTrail& trail = mTrails[sn];
  if (accepted) ++trail.accepted;
  return trail.replies + 1;
}

void SoakRecord::noteRelayText(const std::string& text) {
  static const std::regex kSn("\"sn\":\"([^\"]*)\"");
  static const std::regex kCode("\"code\":([0-9]+)");
  const bool reply = text.find("_res\"") != std::string::npos;
  const std::string sn = reply ? FirstGroup(text, kSn) : "";
  const std::string code = reply ? FirstGroup(text, kCode) : "";
  // Leaving before the lock keeps texts that are no usable reply from creating a trail under an
  // empty serial number.
  if (sn.empty() || code.empty()) return;
  std::lock_guard<std::mutex> hold(mLock);
  OrderTrail& trail = mTrails[sn];
  ++trail.replies;
  ++mCodes[std::stoi(code)];
  if (code == "0") {
    ++trail.successReplies;
    // Later successes leave the first time in place; noteBillingRequest() only asks whether it is
    // set.
    if (!trail.firstSuccessReply) trail.firstSuccessReply = Clock::now();
  }
  mChanged.notify_all();
}

void SoakRecord::noteBillingRequest(const kqsim::BillingRequestRecord& request,
                                    const std::string& outcome) {
  static const std::regex kOrder("\"sOrderNum\":\"([^\"]*)\"");
  if (!IsPayment(request)) return;
  const std::string sn = FirstGroup(request.text, kOrder);
  static const std::regex kError("\"error\":([0-9]+)");
  // A delayed answer is carried out at once; dropped and failed ones never.
  const bool answered = !outcome.empty() && outcome[0] == '{';
  // An answer with no error field counts as refused too, since the empty match differs from "0".
  const bool refused = FirstGroup(outcome, kError) != "0";
  const bool duplicate =
      outcome.rfind(kqsim::BillingErrorAnswer(kqsim::kBillingDuplicateOrder), 0) == 0;
  std::lock_guard<std::mutex> hold(mLock);
  OrderTrail& trail = mTrails[sn];
  ++trail.executions;
  if (answered && !refused) ++trail.carriedOut;
  if (duplicate) ++trail.refusedAsDuplicate;
  if (trail.firstSuccessReply) ++trail.sentAfterSuccess;
}

void SoakRecord::noteCloudRequest(const kqsim::CloudRequestRecord& request, int status) {
  static const std::regex kSn("\"(?:order_)?sn\":\\s*\"([^\"]*)\"");
  if (request.path != kqsim::kCloudSpendPath && request.path != kqsim::kCloudChargedPath) return;
  const std::string sn = FirstGroup(request.body, kSn);
  std::lock_guard<std::mutex> hold(mLock);
  OrderTrail& trail = mTrails[sn];
  ++trail.confirmations;
  if (status == 200) ++trail.acceptedConfirmations;
}

void SoakRecord::disturb() {
  std::lock_guard<std::mutex> hold(mLock);
  ++mEpoch;
  mChanged.notify_all();
}

std::uint64_t SoakRecord::epoch() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mEpoch;
}

void SoakRecord::markDisturbed(const Awaited& awaited) {
  std::lock_guard<std::mutex> hold(mLock);
  for (const auto& [sn, replies] : awaited) {
    OrderTrail& trail = mTrails[sn];
    // A resend awaited at 2 replies with only 1 in counts as disturbed; one that already has 2
    // does not.
    if (trail.replies < replies) ++trail.disturbed;
  }
}

bool SoakRecord::waitForQuiet(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mLock);
  return mChanged.wait_for(hold, timeout, [&] { return quiet(); });
}

// Expects mLock to be held: the mutex is not recursive, so locking here would deadlock
// waitForQuiet().
bool SoakRecord::quiet() const {
  for (const auto& [sn, trail] : mTrails) {
    // With 3 accepted and 1 disturbed, 2 replies are enough.
    if (trail.replies < trail.accepted - trail.disturbed) return false;
  }
  return true;
}

bool SoakRecord::waitForReplies(const Awaited& awaited, std::uint64_t epoch,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mLock);
  mChanged.wait_for(hold, timeout, [&] { return mEpoch != epoch || allReplied(awaited); });
  // Asked again because the wait also ends on a moved epoch, which alone is no success.
  return allReplied(awaited);
}

// Runs under the caller's lock, like quiet().
bool SoakRecord::allReplied(const Awaited& awaited) const {
  for (const auto& [sn, replies] : awaited) {
    const auto trail = mTrails.find(sn);
    if (trail == mTrails.end() || trail->second.replies < replies) return false;
  }
  return true;
}

// Returns a copy, so callers can read it unlocked while the simulators' threads go on writing.
std::map<std::string, OrderTrail> SoakRecord::trails() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mTrails;
}

int SoakRecord::sends() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mSends;
}

std::map<int, int> SoakRecord::repliesByCode() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mCodes;
}

}  // namespace soak
