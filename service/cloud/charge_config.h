// The charge-configuration fetch: a signed form POST to the cloud whose
// answer sets the flags the caller names (the service's are
// g_chargeConfigFlags). The manager's periodic thread calls it; nid and
// token are the caller's copies of the cafe identity.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class CloudClient;

namespace platform {
class Env;
}

// 1 until the first successful fetch; then 1 plus 2 when the configuration
// lists item "2" plus 4 when it lists item "3". Written whole by the fetch,
// read by the deduction tasks on any thread; both are handed it by the
// manager.
extern std::atomic<std::int32_t> g_chargeConfigFlags;

inline constexpr char kChargeConfigPath[] = "/api/v1/jf_conf";

// Md5Hex of "nid=>{nid}time=>{time}token=>{token}".
std::string ChargeConfigSign(const std::string& nid, const std::string& time,
                             const std::string& token);
// "nid={}&time={}&token={}&sign={}", values as they are (no URL encoding).
std::string ChargeConfigBody(const std::string& nid, const std::string& time,
                             const std::string& token);

// The steps after a status 200: the answer's "flag" and item list "msg".
// True when *flags was set from them; otherwise logged at level 4 and left
// as it was. Never throws.
bool ApplyChargeConfigAnswer(const std::string& body, std::atomic<std::int32_t>* flags);

// One fetch with the time of env's wall clock. True when *flags was
// refreshed; every failure is logged once at level 4 and leaves it as it
// was. A fetch cut by the client's cancellation logs one Warning instead.
// Neither the token nor the sign reaches the log. Never throws.
bool FetchChargeConfig(const CloudClient& client, const std::string& nid, const std::string& token,
                       platform::Env& env, std::atomic<std::int32_t>* flags);

// The outcome of the latest fetch, kept for the service's status. Any thread.
class ChargeConfigFetches final {
 public:
  struct Last {
    std::optional<std::chrono::system_clock::time_point> time;  // nothing: none yet
    bool ok = false;
  };

  void note(std::chrono::system_clock::time_point time, bool ok) {
    std::lock_guard<std::mutex> hold(mLock);
    mLast = {time, ok};
  }
  Last last() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mLast;
  }

 private:
  mutable std::mutex mLock;
  Last mLast;
};
