// The cloud's address rules as text: the input, cut at its first zero
// byte, is a base URL and a redirect's Location. A base URL taken must read
// back the same from its parts; a redirect followed must stay on the origin
// it came from and lead to an absolute path; the origin a refusal names is
// where the Location begins.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "service/cloud/cloud_url.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckRedirect(const CloudTarget& current, const std::string& location) {
  const std::string origin = RedirectOrigin(location);
  Check(location.compare(0, origin.size(), origin) == 0);
  const std::optional<CloudTarget> next = ResolveRedirect(current, location);
  if (!next) {
    Check(!origin.empty());  // a relative reference is always followed
    return;
  }
  Check(next->host == current.host && next->port == current.port);
  Check(!next->path.empty() && next->path[0] == '/');
  // An absolute one keeps what follows its origin as it is.
  if (!origin.empty()) Check(next->path == location.substr(origin.size()) || next->path == "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = kqfuzz::Text(data, size);
  const std::size_t zero = text.find('\0');
  const std::string url = text.substr(0, zero);
  const std::string location = zero == std::string::npos ? text : text.substr(zero + 1);

  CloudTarget base{"cloud.example", 8443, "/api/v1/jf_conf"};
  std::string host;
  int port = 0;
  if (ParseCloudBaseUrl(url, &host, &port)) {
    Check(!host.empty() && port >= 1 && port <= 65535);
    std::string again;
    int againPort = 0;
    Check(ParseCloudBaseUrl("https://" + host + ":" + std::to_string(port), &again, &againPort));
    Check(again == host && againPort == port);
    base.host = host;
    base.port = port;
  }
  CheckRedirect(base, location);
  CheckRedirect(CloudTarget{base.host, base.port, "x"}, location);
  return 0;
}
