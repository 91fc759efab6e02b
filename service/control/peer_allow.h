// Who may use the local control endpoints: loopback peers always, others
// only when the control_allow setting lists their address or a CIDR range
// holding it (IPv4 or IPv6). The decision is made before anything of the
// request is read or acted upon. Built once at start, then read-only, so
// any thread may ask.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class PeerAllowList final {
 public:
  // Bodies above this size are refused (413) without being read.
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;

  // entries: addresses ("10.0.0.5", "fe80::1") and ranges ("10.0.0.0/24",
  // "fd00::/8"); an entry that reads as neither is logged at Warning and
  // ignored.
  explicit PeerAllowList(const std::vector<std::string>& entries);
  ~PeerAllowList();
  PeerAllowList(const PeerAllowList&) = delete;
  PeerAllowList& operator=(const PeerAllowList&) = delete;

  // peer: the remote address as text, as the server reports it (an IPv6
  // zone and an IPv4-mapped IPv6 form are understood). False for text that
  // is no address.
  bool allows(const std::string& peer) const;
  // allows, and one Warning line naming the peer when it does not.
  bool admit(const std::string& peer) const;

 private:
  struct Ranges;
  std::unique_ptr<Ranges> mRanges;
};

// Whether a Host header names this machine: "localhost", a loopback address
// or localAddress (the address the request came in on), each with or
// without a port. A name that could point anywhere is not (a page whose
// name has been pointed at this machine sends its own name). Any thread.
bool HostNamesThisMachine(std::string_view host, const std::string& localAddress);
