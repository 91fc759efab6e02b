#include "service/cloud/cloud_url.h"

#include <cctype>
#include <string_view>

#include "base/text.h"

namespace {

constexpr std::string_view kScheme = "https://";

bool StartsWithScheme(const std::string& text) {
  return text.size() >= kScheme.size() &&
         EqualsIgnoringAsciiCase(std::string_view(text).substr(0, kScheme.size()), kScheme);
}

// "host[:port]" into its parts; false for an empty host, a bad port or
// characters that cannot be part of a host.
bool SplitAuthority(const std::string& authority, std::string* host, int* port) {
  const std::size_t colon = authority.rfind(':');
  std::string name = authority.substr(0, colon);
  int number = 443;
  if (colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    number = std::stoi(digits);
    if (number < 1 || number > 65535) return false;
  }
  if (name.empty()) return false;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '.' && c != '-' && c != '_') return false;
  }
  *host = name;
  *port = number;
  return true;
}

// Where the scheme of an absolute reference ends (its ':'); npos for a
// relative reference.
std::size_t SchemeEnd(const std::string& reference) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(reference[0]))) {
    return std::string::npos;
  }
  for (std::size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(reference[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string::npos;
  }
  return colon;
}

// Path of a relative reference against the current path.
std::string MergePath(const std::string& current, const std::string& reference) {
  if (!reference.empty() && reference[0] == '/') return reference;
  const std::size_t slash = current.rfind('/');
  return (slash == std::string::npos ? "/" : current.substr(0, slash + 1)) + reference;
}

// How a reference that is not relative splits: whether it stays on https,
// and where its authority and its path begin (the path at npos when it has
// none; for another scheme both at the end of the scheme).
struct AbsoluteParts {
  bool https = false;
  std::size_t authority = 0;
  std::size_t path = 0;
};

// Nothing for a relative reference.
std::optional<AbsoluteParts> SplitAbsolute(const std::string& location) {
  const std::size_t colon = SchemeEnd(location);
  const bool schemeRelative = location.rfind("//", 0) == 0;
  if (colon == std::string::npos && !schemeRelative) return std::nullopt;
  AbsoluteParts parts;
  parts.https = schemeRelative || StartsWithScheme(location);
  parts.authority = schemeRelative ? 2 : parts.https ? kScheme.size() : colon + 1;
  parts.path = parts.https ? location.find('/', parts.authority) : parts.authority;
  return parts;
}

}  // namespace

bool ParseCloudBaseUrl(const std::string& url, std::string* host, int* port) {
  if (!StartsWithScheme(url)) return false;
  std::string authority = url.substr(kScheme.size());
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  return SplitAuthority(authority, host, port);
}

std::optional<CloudTarget> ResolveRedirect(const CloudTarget& current,
                                           const std::string& location) {
  CloudTarget next = current;
  const std::optional<AbsoluteParts> parts = SplitAbsolute(location);
  if (!parts) {
    next.path = MergePath(current.path, location);
    return next;
  }
  if (!parts->https ||
      !SplitAuthority(location.substr(parts->authority, parts->path - parts->authority), &next.host,
                      &next.port) ||
      !EqualsIgnoringAsciiCase(next.host, current.host) || next.port != current.port) {
    return std::nullopt;
  }
  // The host as configured, not as the Location spells it.
  next.host = current.host;
  next.path = parts->path == std::string::npos ? "/" : location.substr(parts->path);
  return next;
}

std::string RedirectOrigin(const std::string& location) {
  const std::optional<AbsoluteParts> parts = SplitAbsolute(location);
  return parts ? location.substr(0, parts->path) : std::string();
}
