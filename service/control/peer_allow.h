// Who may use the local control endpoints: loopback peers always, others
// only when the control_allow setting lists their address or a CIDR range
// holding it (IPv4 or IPv6). The decision is made before anything of the
// request is read or acted upon. Built once at start, then read-only (but
// for the memory of its refusal lines, which holds its own lock), so any
// thread may ask.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Env;
}

class PeerAllowList final {
 public:
  // Bodies above this size are refused (413) without being read.
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;
  // Refused addresses remembered for their log lines; refusals of further
  // addresses share one line.
  static constexpr std::size_t kMostRefusedPeers = 1024;

  // entries: addresses ("10.0.0.5", "fe80::1") and ranges ("10.0.0.0/24",
  // "fd00::/8"); an entry that reads as neither is logged at Warning and
  // ignored. env: the clock of the refusal lines; null: the process's
  // default.
  explicit PeerAllowList(const std::vector<std::string>& entries, platform::Env* env = nullptr);
  ~PeerAllowList();
  PeerAllowList(const PeerAllowList&) = delete;
  PeerAllowList& operator=(const PeerAllowList&) = delete;

  // peer: the remote address as text, as the server reports it (an IPv6
  // zone and an IPv4-mapped IPv6 form are understood). False for text that
  // is no address.
  bool allows(const std::string& peer) const;
  // allows, and a Warning line naming the peer when it does not: at most
  // one line per address a minute, so that a caller who retries without end
  // cannot fill the log; a line after the first counts the refusals since
  // the address's previous line. While kMostRefusedPeers addresses had a
  // line within the minute, the refusals of others share one line a minute
  // in the same way.
  bool admit(const std::string& peer) const;

 private:
  struct Ranges;
  class RefusalLines;
  std::unique_ptr<Ranges> mRanges;
  std::unique_ptr<RefusalLines> mRefusals;
};

// Whether a Host header names this machine: "localhost", a loopback address
// or localAddress (the address the request came in on), each with or
// without a port. A name that could point anywhere is not (a page whose
// name has been pointed at this machine sends its own name). Any thread.
bool HostNamesThisMachine(std::string_view host, const std::string& localAddress);

// Whether a browser marks the request as made by a page of another site:
// a Sec-Fetch-Site value other than "same-origin" or "none" (the user's own
// typing or bookmark). Programs send no such header. Any thread.
bool FetchFromAnotherSite(std::string_view secFetchSite);
// Whether a Referer names a page whose origin (scheme, host and port as
// written, case aside) is not the request's own, "http://" + host; host is
// the request's Host header, null when it has none (then no page is its
// own). Programs send no Referer. Any thread.
bool RefererFromAnotherSite(std::string_view referer, const std::string* host);
