// The peers the service reaches, reached once as the service would.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/net.h"
#include "service/adapters/extend_sdk_library.h"
#include "service/adapters/odbc.h"
#include "service/adapters/pubwin_socket.h"
#include "service/check/checks.h"
#include "service/check/settings_review.h"
#include "service/cloud/cloud_handshake.h"
#include "service/cloud/cloud_trust.h"
#include "service/cloud/cloud_url.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The checks run side by side, each on its own thread, so it is the sum of limits within one check
// that has to stay under the run's limit, 18000 ms by default. The control port, for one, can
// spend 2000 ms connecting, 2000 ms on each write and 2000 ms reading.
constexpr milliseconds kHandshakeLimit{5000};
constexpr milliseconds kConnectLimit{3000};
constexpr milliseconds kStatusLimit{2000};
constexpr seconds kLoginLimit{5};

// The system category words the platform's own error numbers, so error has to be such a number;
// ConnectFault gives the codes it knows by name a text of their own first.
std::string SystemReason(int error) { return std::system_category().message(error); }

// A TCP connection to address:port within limit; empty when made.
std::string ConnectFault(const std::string& address, long port, milliseconds limit,
                         PubwinSocket* socket) {
  // The range is tested while port is still a long. The cast below keeps only 16 bits, so 65616
  // would quietly become port 80.
  if (port <= 0 || port > 65535) return fmt::format("port {} is not a port", port);
  const int error = socket->connect(address, static_cast<std::uint16_t>(port), limit);
  if (error == 0) return "";
  if (error == PubwinSocket::kInvalidArgument) return "not an IP address";
  if (error == PubwinSocket::kTimedOut) return fmt::format("no answer within {} ms", limit.count());
  return SystemReason(error);
}

// The bytes read here are thrown away: reading only tells an unreadable file from one without
// certificates. The count comes from trust, the same object the handshake uses afterwards.
CheckLine CheckCaFile(const std::string& caFile, const CloudTrust& trust) {
  if (!ReadWholeFile(caFile)) return {Verdict::Fail, "cloud ca_file", caFile + " cannot be read"};
  if (trust.count() == 0) {
    return {Verdict::Fail, "cloud ca_file", caFile + " holds no PEM certificate"};
  }
  return {Verdict::Ok, "cloud ca_file", fmt::format("{}: {} certificates", caFile, trust.count())};
}

// Nothing is connected here: OK means that the library is usable and an address is set, not that
// the billing server answered.
CheckLine CheckSdkLibrary(const ChargeSettings& charge) {
  const ExtendSdkProbe probe = ProbeExtendSdkLibrary();
  if (!probe.usable) {
    return {Verdict::Fail, "billing SDK library", probe.source + ": " + probe.reason};
  }
  if (charge.addr.empty()) {
    return {Verdict::Fail, "billing SDK library",
            probe.source + " complete, but charge.conf addr is not set: the SDK cannot connect"};
  }
  return {Verdict::Ok, "billing SDK library", probe.source + ": loads, has its four functions"};
}

// The driver's message with the password taken out, should a driver echo it.
std::string WithoutPassword(std::string message, const std::string& pwd) {
  // An empty password would be found at every position, at the same place again after each
  // replacement, and the loop below would never end.
  if (pwd.empty()) return message;
  for (auto at = message.find(pwd); at != std::string::npos; at = message.find(pwd, at)) {
    message.replace(at, pwd.size(), "***");
  }
  return message;
}

// Goes as far as a real login, in three steps: the connection string, the ODBC environment, the
// open. The first step that fails gives the one line returned.
CheckLine CheckDatabase(const SelfCheckSetup& setup) {
  const std::string& driver = setup.config.settings.odbcDriver;
  const std::string subject = "billing database";
  const auto text = BuildConnectionString(driver, setup.charge);
  if (!text) return {Verdict::Fail, subject, "a charge.conf value holds \"};\""};
  OdbcConnection connection;
  if (!connection.created()) {
    return {Verdict::Fail, subject, fmt::format("no ODBC environment ({})", connection.creationCode())};
  }
  std::string error;
  // The mode's own timeout holds up to a cap of 5 s: a mode allowing 15 s gets 5, one allowing 3 s
  // keeps 3.
  const seconds login = std::min(LoginTimeoutOf(setup.charge.mode), kLoginLimit);
  if (!connection.open(*text, login, seconds(2), &error)) {
    // The error text comes from the driver and ends up on standard output, so it passes through
    // WithoutPassword first.
    return {Verdict::Fail, subject,
            fmt::format("driver \"{}\" server \"{}\": {}", driver, setup.charge.addr,
                        WithoutPassword(error, setup.charge.pwd))};
  }
  return {Verdict::Ok, subject,
          fmt::format("driver \"{}\" logged in to \"{}\"", driver, setup.charge.addr)};
}

// Only the connection is made and nothing is sent, so OK says that the port accepts, not that a
// Pubwin server is behind it.
CheckLine CheckPubwin(const ChargeSettings& charge) {
  PubwinSocket socket;
  const std::string fault = ConnectFault(charge.addr, charge.port, kConnectLimit, &socket);
  const std::string target = fmt::format("{}:{}", charge.addr, charge.port);
  if (fault.empty()) return {Verdict::Ok, "billing Pubwin server", target + " accepts connections"};
  return {Verdict::Fail, "billing Pubwin server", target + ": " + fault};
}

// The status line of the answer to "GET /status"; empty when none came.
std::string StatusAnswer(PubwinSocket& socket) {
  // HTTP/1.1 requires the Host header, and Connection: close asks the server not to keep the
  // connection open after its answer.
  static const char kRequest[] = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  // sizeof counts the terminating zero, which must not be sent, hence the minus one. A write may
  // take only part of the text; the next one goes on from sent.
  while (sent < sizeof kRequest - 1) {
    const auto transfer = socket.writeSome(kRequest + sent, sizeof kRequest - 1 - sent, kStatusLimit);
    if (transfer.error != 0) return "";
    sent += transfer.bytes;
  }
  // The whole answer's line within the limit, however slowly it trickles.
  const auto deadline = std::chrono::steady_clock::now() + kStatusLimit;
  std::string answer;
  char buffer[256];
  // The size bound ends the loop for a peer that never ends its line. It is tested before a read,
  // so answer can reach 1023 + 256 = 1279 bytes.
  while (answer.find("\r\n") == std::string::npos && answer.size() < 1024) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as none and readSome is not
    // called with a zero limit.
    if (left <= milliseconds(0)) break;
    const auto transfer = socket.readSome(buffer, sizeof buffer, left);
    if (transfer.error != 0) break;
    answer.append(buffer, transfer.bytes);
  }
  const auto end = answer.find("\r\n");
  // A line cut off by the deadline, an error or the size bound counts as no answer; "HTTP/1.1 200
  // OK\r\nDate" gives "HTTP/1.1 200 OK".
  return end == std::string::npos ? "" : answer.substr(0, end);
}

}  // namespace

// Gives a line each for the URL, the CA file and the handshake, in that order. The handshake needs
// the results of the first two, and is reported even when it is not tried.
CheckLines CheckCloud(const SelfCheckSetup& setup) {
  const ServiceSettings& settings = setup.config.settings;
  const CloudTrust trust(settings.caFile);
  CheckLines lines;
  // Only ParseCloudBaseUrl fills host, so with no cloud_url it stays empty, which the handshake
  // step below takes as nothing to connect to.
  std::string host;
  int port = 0;
  if (settings.cloudUrl.empty()) {
    lines.push_back({Verdict::Warn, "cloud cloud_url",
                     "not set: charge configurations and confirmations get no answer"});
  } else if (!ParseCloudBaseUrl(settings.cloudUrl, &host, &port)) {
    lines.push_back({Verdict::Fail, "cloud cloud_url",
                     fmt::format("\"{}\" is not https://host[:port]", settings.cloudUrl)});
  } else {
    lines.push_back({Verdict::Ok, "cloud cloud_url", fmt::format("host {} port {}", host, port)});
  }
  lines.push_back(CheckCaFile(settings.caFile, trust));
  // A handshake not tried is only a WARN, since its cause already has a line above. When both the
  // host and the certificates are lacking, the host is the reason named.
  if (host.empty() || trust.count() == 0) {
    lines.push_back({Verdict::Warn, "cloud handshake",
                     host.empty() ? "not tried: no cloud_url" : "not tried: no usable ca_file"});
    return lines;
  }
  const std::string fault = CloudHandshakeFault(host, port, trust, kHandshakeLimit);
  if (fault.empty()) {
    lines.push_back({Verdict::Ok, "cloud handshake", fmt::format("{}:{} verified", host, port)});
  } else {
    lines.push_back({Verdict::Fail, "cloud handshake", fmt::format("{}:{}: {}", host, port, fault)});
  }
  return lines;
}

// relayIp is a number in network byte order with 0 for no relay; it is turned into dotted text
// because ConnectFault takes the address as text.
CheckLines CheckRelay(const SelfCheckSetup& setup) {
  if (setup.config.relayIp == 0) {
    return {{Verdict::Fail, "relay", "no address (config.ip): no command can arrive"}};
  }
  const std::string address = platform::FormatIpv4(setup.config.relayIp);
  PubwinSocket socket;
  const std::string fault = ConnectFault(address, setup.config.relayPort, kConnectLimit, &socket);
  const std::string target = fmt::format("{}:{}", address, setup.config.relayPort);
  if (fault.empty()) return {{Verdict::Ok, "relay", target + " accepts connections"}};
  return {{Verdict::Fail, "relay", target + ": " + fault}};
}

// The platform class decides which peer is tried. Classes 2 and 4 share the database login; 5 and
// 6 are OK without any connection, as the service has no server of theirs to reach.
CheckLines CheckBilling(const SelfCheckSetup& setup) {
  switch (setup.charge.platformClass) {
    case 1: return {CheckSdkLibrary(setup.charge)};
    case 2:
    case 4: return {CheckDatabase(setup)};
    case 3: return {CheckPubwin(setup.charge)};
    case 5:
      return {{Verdict::Ok, "billing",
               "class 5 (Yuren 11): no server to reach, its cards are pushed to the control port"}};
    case 6:
      return {{Verdict::Ok, "billing",
               "class 6 (TongLian): no server to reach, its online list comes through the relay"}};
    default:
      return {{Verdict::Fail, "billing",
               fmt::format("class {} is no billing platform: the adapter stays down",
                           setup.charge.platformClass)}};
  }
}

CheckLines CheckControlPort(const SelfCheckSetup& setup) {
  const long port = static_cast<long>(setup.config.settings.httpPort);
  const std::string subject = fmt::format("control port {}", port);
  PubwinSocket socket;
  // Here a failed connection is the good result: nobody answers on the port, so the service can
  // take it. Only when something accepts is it asked who it is.
  if (!ConnectFault("127.0.0.1", port, kStatusLimit, &socket).empty()) {
    return {{Verdict::Ok, subject, "free"}};
  }
  const std::string status = StatusAnswer(socket);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  if (status.rfind("HTTP/1.1 200", 0) == 0 || status.rfind("HTTP/1.0 200", 0) == 0) {
    return {{Verdict::Ok, subject, "held by the running service, /status answers 200"}};
  }
  if (status.rfind("HTTP/1.", 0) == 0) {
    // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 503 Busy" is shown as "503 Busy". The min is
    // needed because substr throws when the start lies past the end of a shorter line.
    return {{Verdict::Warn, subject, "held by the running service, /status answers " +
                                         status.substr(std::min<std::size_t>(9, status.size()))}};
  }
  // An empty status ends here too: whoever holds the port accepted the connection but sent no
  // complete line in time.
  return {{Verdict::Fail, subject, "held by another program: the service could not listen"}};
}
