// The cloud's addresses as text: the configured base URL and the Location
// of a redirect. Pure functions of their arguments: any thread, nothing
// logged, nothing thrown (any input is a valid argument).
#pragma once

#include <optional>
#include <string>

// Where one request goes: always HTTPS, to the base URL's host and port.
struct CloudTarget {
  std::string host;
  int port = 443;
  std::string path;
};

// "https://host[:port]" (an optional final "/" aside, scheme in any case)
// into host and port; false, with neither touched, for any other form.
bool ParseCloudBaseUrl(const std::string& url, std::string* host, int* port);

// The target a redirect from current to location leads to. A relative
// reference is taken against current's path; an absolute or
// scheme-relative one must name current's origin (https, the same host in
// any case, the same port), as the nid and token go with the request:
// anything else is nothing.
std::optional<CloudTarget> ResolveRedirect(const CloudTarget& current, const std::string& location);

// The part of location before its path ("https://host:port", "//host",
// "ftp:" for a scheme other than https), the whole of it when there is no
// path; empty for a relative reference. What a refused redirect names.
std::string RedirectOrigin(const std::string& location);
