#include "service/control/peer_allow.h"

#include <asio/ip/address.hpp>
#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "common/logger.h"
#include "platform/env.h"

namespace {

// An address without its IPv6 zone; IPv4-mapped IPv6 as plain IPv4, so that
// a dual-stack server's peers meet the IPv4 entries.
std::optional<asio::ip::address> ReadAddress(const std::string& text) {
  const std::string bare = text.substr(0, text.find('%'));
  // Windows' reader also takes a port ("a.b.c.d:p", "[v6]:p") and short
  // IPv4 forms; an address is written here in full, nothing else.
  if (bare.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(bare, error);
  if (error) return std::nullopt;
  if (address.is_v4() && (bare.find(':') != std::string::npos ||
                          std::count(bare.begin(), bare.end(), '.') != 3)) {
    return std::nullopt;
  }
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
  }
  if (address.is_v6()) return asio::ip::address(asio::ip::address_v6(address.to_v6().to_bytes()));
  return address;
}

}  // namespace

struct PeerAllowList::Ranges {
  std::vector<asio::ip::network_v4> v4;
  std::vector<asio::ip::network_v6> v6;

  // False when the entry reads as no address or range.
  bool add(const std::string& entry) {
    const std::size_t slash = entry.find('/');
    const std::string addressText = entry.substr(0, slash);
    const std::optional<asio::ip::address> address = ReadAddress(addressText);
    if (!address) return false;
    const bool writtenV6 = addressText.find(':') != std::string::npos;
    int prefix = writtenV6 ? 128 : 32;
    if (slash != std::string::npos && !ReadPrefix(entry.substr(slash + 1), prefix, &prefix)) {
      return false;
    }
    // An IPv4-mapped IPv6 range is kept as the IPv4 range it covers.
    if (address->is_v4() && writtenV6) {
      if (prefix < 96) return false;
      prefix -= 96;
    }
    const auto length = static_cast<unsigned short>(prefix);
    if (address->is_v4()) {
      v4.emplace_back(address->to_v4(), length);
    } else {
      v6.emplace_back(address->to_v6(), length);
    }
    return true;
  }

  // Decimal digits only, at most `most`.
  static bool ReadPrefix(const std::string& text, int most, int* prefix) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    *prefix = std::stoi(text);
    return *prefix <= most;
  }

  bool holds(const asio::ip::address& address) const {
    if (address.is_v4()) {
      for (const auto& range : v4) {
        if (Within(address.to_v4(), range)) return true;
      }
      return false;
    }
    for (const auto& range : v6) {
      if (Within(address.to_v6(), range)) return true;
    }
    return false;
  }

  template <typename Address, typename Network>
  static bool Within(const Address& address, const Network& range) {
    return Network(address, range.prefix_length()).network() == range.network();
  }
};

// Which refused addresses had a line within the last minute, and how many
// refusals each had since. Any thread.
class PeerAllowList::RefusalLines final {
 public:
  explicit RefusalLines(platform::Env* env) : mEnv(env ? env : platform::Env::Default()) {}

  void refused(const std::string& address) {
    const auto now = mEnv->monotonicNow();
    std::lock_guard<std::mutex> hold(mLock);
    auto peer = mPeers.find(address);
    if (peer == mPeers.end()) {
      if (mPeers.size() >= kMostRefusedPeers) makeRoom(now);
      if (mPeers.size() >= kMostRefusedPeers) return refusedOther(now);
      mPeers.emplace(address, Peer{now, 0});
      return Write(address, 1);
    }
    std::size_t count = 0;
    if (Due(peer->second, now, &count)) Write(address, count);
  }

 private:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr auto kLinePeriod = std::chrono::minutes(1);

  struct Peer {
    Time lastLine;
    std::size_t since = 0;  // refusals without a line since lastLine
  };

  // One more refusal; true when its line is due, with count the refusals it reports.
  static bool Due(Peer& peer, Time now, std::size_t* count) {
    ++peer.since;
    if (now - peer.lastLine < kLinePeriod) return false;
    *count = peer.since;
    peer = {now, 0};
    return true;
  }

  static void Write(const std::string& address, std::size_t count) {
    if (count == 1) return LogMessage(Warning, "control request from {} refused.", address);
    LogMessage(Warning, "control request from {} refused ({} times since the last line).", address, count);
  }

  // Forgets the addresses whose minute has passed; one that was refused
  // meanwhile has its line now and is forgotten a minute later; so is the
  // shared line of further addresses.
  void makeRoom(Time now) {
    for (auto peer = mPeers.begin(); peer != mPeers.end();) {
      if (now - peer->second.lastLine < kLinePeriod) {
        ++peer;
      } else if (peer->second.since == 0) {
        peer = mPeers.erase(peer);
      } else {
        Write(peer->first, peer->second.since);
        peer->second = {now, 0};
        ++peer;
      }
    }
    if (mOthers && now - mOthers->lastLine >= kLinePeriod) {
      if (mOthers->since == 0) {
        mOthers.reset();
      } else {
        WriteOthers(mOthers->since);
        mOthers = Peer{now, 0};
      }
    }
  }

  void refusedOther(Time now) {
    std::size_t count = 1;
    if (mOthers) {
      if (!Due(*mOthers, now, &count)) return;
    } else {
      mOthers = Peer{now, 0};
    }
    WriteOthers(count);
  }

  static void WriteOthers(std::size_t count) {
    if (count == 1) return LogMessage(Warning, "control request from a further address refused.");
    LogMessage(Warning, "control requests from further addresses refused ({} times since the last line).",
               count);
  }

  platform::Env* const mEnv;
  std::mutex mLock;
  std::map<std::string, Peer> mPeers;  // at most kMostRefusedPeers
  std::optional<Peer> mOthers;
};

PeerAllowList::PeerAllowList(const std::vector<std::string>& entries, platform::Env* env)
    : mRanges(std::make_unique<Ranges>()), mRefusals(std::make_unique<RefusalLines>(env)) {
  for (const auto& entry : entries) {
    if (!mRanges->add(entry)) LogMessage(Warning, "control_allow entry ignored: {}.", entry);
  }
}

PeerAllowList::~PeerAllowList() = default;

bool PeerAllowList::allows(const std::string& peer) const {
  const std::optional<asio::ip::address> address = ReadAddress(peer);
  if (!address) return false;
  return address->is_loopback() || mRanges->holds(*address);
}

bool PeerAllowList::admit(const std::string& peer) const {
  if (allows(peer)) return true;
  mRefusals->refused(peer);
  return false;
}

namespace {

// The host part of a Host header: "[v6]" unbracketed, a ":port" cut off.
std::string HostPart(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(host.substr(1, close - 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

std::string Lower(std::string_view text) {
  std::string lower;
  for (const char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

bool IsLocalhostName(const std::string& name) {
  const std::string lower = Lower(name);
  return lower == "localhost" || lower == "localhost.";
}

// "scheme://authority" of an absolute URL, lower case; empty when the text
// has no scheme.
std::string OriginOf(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return {};
  const std::size_t authorityEnd = url.find_first_of("/?#", schemeEnd + 3);
  return Lower(url.substr(0, authorityEnd));
}

}  // namespace

bool HostNamesThisMachine(std::string_view host, const std::string& localAddress) {
  const std::string name = HostPart(host);
  if (IsLocalhostName(name)) return true;
  // A zone does not make a name: "127.0.0.1%x" is no address here.
  if (name.find('%') != std::string::npos) return false;
  const std::optional<asio::ip::address> address = ReadAddress(name);
  if (!address) return false;
  const std::optional<asio::ip::address> local = ReadAddress(localAddress);
  return address->is_loopback() || (local && *address == *local);
}

bool FetchFromAnotherSite(std::string_view secFetchSite) {
  return secFetchSite != "same-origin" && secFetchSite != "none";
}

bool RefererFromAnotherSite(std::string_view referer, const std::string* host) {
  if (host == nullptr || host->empty()) return true;
  const std::string origin = OriginOf(referer);
  return origin.empty() || origin != "http://" + Lower(*host);
}
