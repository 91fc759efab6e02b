/*
 * Keeps the latest parsed nid and token behind a shared lock: an update replaces both together,
 * while readers get copies.
 */
#include "service/link/cafe_identity.h"

#include <mutex>

#include "common/logger.h"
#include "service/link/link_router.h"

void CafeIdentity::updateNetbarInfo(const std::string& text) {
  CafeIdentityValues identity;
  if (!ReadCafeIdentity(text, &identity)) {
    LogMessage(Error, "parse netbar info message failed.");
    return;
  }
  std::unique_lock<std::shared_mutex> hold(mIdentityLock);
  // The callback runs before mNid changes and must not call nid() or token(): the lock is already
  // held.
  if (identity.nid != mNid && mOnNewNid) mOnNewNid();
  mNid = std::move(identity.nid);
  mToken = std::move(identity.token);
  LogMessage(Info, "update netbar info success. nid:{}", mNid);
}

std::string CafeIdentity::nid() const {
  std::shared_lock<std::shared_mutex> hold(mIdentityLock);
  return mNid;
}

std::string CafeIdentity::token() const {
  std::shared_lock<std::shared_mutex> hold(mIdentityLock);
  return mToken;
}
