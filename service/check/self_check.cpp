#include "service/check/self_check.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "liblog/clogger.h"
#include "platform/marker_probe.h"
#include "platform/platform.h"
#include "service/adapters/charge_adapter.h"
#include "service/adapters/extend_sdk_library.h"
#include "service/adapters/odbc.h"
#include "service/adapters/pubwin_socket.h"
#include "service/check/check_line.h"
#include "service/cloud/cloud_handshake.h"
#include "service/cloud/cloud_trust.h"
#include "service/cloud/cloud_url.h"
#include "service/journal/journal_file.h"
#include "service/journal/sqlite_handles.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<CheckLine>;

constexpr milliseconds kHandshakeLimit{5000};
constexpr milliseconds kConnectLimit{3000};
constexpr milliseconds kStatusLimit{2000};
constexpr seconds kLoginLimit{5};

std::optional<std::string> ReadText(const std::filesystem::path& file) {
  std::ifstream input(file, std::ios::binary);
  if (!input) return std::nullopt;
  std::ostringstream text;
  text << input.rdbuf();
  if (input.bad()) return std::nullopt;
  return text.str();
}

std::string SystemReason(int error) { return std::system_category().message(error); }

// A TCP connection to address:port within limit; empty when made.
std::string ConnectFault(const std::string& address, long port, milliseconds limit,
                         PubwinSocket* socket) {
  if (port <= 0 || port > 65535) return fmt::format("port {} is not a port", port);
  const int error = socket->connect(address, static_cast<std::uint16_t>(port), limit);
  if (error == 0) return "";
  if (error == PubwinSocket::kInvalidArgument) return "not an IP address";
  if (error == PubwinSocket::kTimedOut) return fmt::format("no answer within {} ms", limit.count());
  return SystemReason(error);
}

Lines CheckConfigFile(const SelfCheckSetup& setup) {
  const auto text = ReadText(setup.configFile);
  if (!text) {
    return {{Verdict::Fail, "config.toml",
             setup.configFile.string() + " cannot be read; the service runs on defaults, with no relay"}};
  }
  return ReviewConfigText(*text, setup.config);
}

Lines CheckChargeConf(const SelfCheckSetup& setup) {
  const auto text = ReadText(setup.chargeConf);
  if (!text) {
    return {{Verdict::Fail, "charge.conf",
             setup.chargeConf.string() + " cannot be read; the adapter takes class 1 with no address"}};
  }
  return ReviewChargeConfText(*text, setup.charge);
}

Lines CheckKeyPrefix(const SelfCheckSetup& setup) {
  const std::string& prefix = setup.config.settings.commandKeyPrefix;
  if (prefix.empty()) {
    return {{Verdict::Fail, "command key prefix", "empty: every command would be refused"}};
  }
  if (prefix.size() != 11) {
    return {{Verdict::Warn, "command key prefix",
             fmt::format("set, {} characters where the key wants 11", prefix.size())}};
  }
  return {{Verdict::Ok, "command key prefix", "set"}};
}

CheckLine CheckCaFile(const std::string& caFile, const CloudTrust& trust) {
  if (!ReadText(caFile)) return {Verdict::Fail, "cloud ca_file", caFile + " cannot be read"};
  if (trust.count() == 0) {
    return {Verdict::Fail, "cloud ca_file", caFile + " holds no PEM certificate"};
  }
  return {Verdict::Ok, "cloud ca_file", fmt::format("{}: {} certificates", caFile, trust.count())};
}

Lines CheckCloud(const SelfCheckSetup& setup) {
  const ServiceSettings& settings = setup.config.settings;
  const CloudTrust trust(settings.caFile);
  Lines lines;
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

Lines CheckRelay(const SelfCheckSetup& setup) {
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
  if (pwd.empty()) return message;
  for (auto at = message.find(pwd); at != std::string::npos; at = message.find(pwd, at)) {
    message.replace(at, pwd.size(), "***");
  }
  return message;
}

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
  const seconds login = std::min(LoginTimeoutOf(setup.charge.mode), kLoginLimit);
  if (!connection.open(*text, login, seconds(2), &error)) {
    return {Verdict::Fail, subject,
            fmt::format("driver \"{}\" server \"{}\": {}", driver, setup.charge.addr,
                        WithoutPassword(error, setup.charge.pwd))};
  }
  return {Verdict::Ok, subject,
          fmt::format("driver \"{}\" logged in to \"{}\"", driver, setup.charge.addr)};
}

CheckLine CheckPubwin(const ChargeSettings& charge) {
  PubwinSocket socket;
  const std::string fault = ConnectFault(charge.addr, charge.port, kConnectLimit, &socket);
  const std::string target = fmt::format("{}:{}", charge.addr, charge.port);
  if (fault.empty()) return {Verdict::Ok, "billing Pubwin server", target + " accepts connections"};
  return {Verdict::Fail, "billing Pubwin server", target + ": " + fault};
}

Lines CheckBilling(const SelfCheckSetup& setup) {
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

// The status line of the answer to "GET /status"; empty when none came.
std::string StatusAnswer(PubwinSocket& socket) {
  static const char kRequest[] = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < sizeof kRequest - 1) {
    const auto transfer = socket.writeSome(kRequest + sent, sizeof kRequest - 1 - sent, kStatusLimit);
    if (transfer.error != 0) return "";
    sent += transfer.bytes;
  }
  // The whole answer's line within the limit, however slowly it trickles.
  const auto deadline = std::chrono::steady_clock::now() + kStatusLimit;
  std::string answer;
  char buffer[256];
  while (answer.find("\r\n") == std::string::npos && answer.size() < 1024) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) break;
    const auto transfer = socket.readSome(buffer, sizeof buffer, left);
    if (transfer.error != 0) break;
    answer.append(buffer, transfer.bytes);
  }
  const auto end = answer.find("\r\n");
  return end == std::string::npos ? "" : answer.substr(0, end);
}

Lines CheckControlPort(const SelfCheckSetup& setup) {
  const long port = static_cast<long>(setup.config.settings.httpPort);
  const std::string subject = fmt::format("control port {}", port);
  PubwinSocket socket;
  if (!ConnectFault("127.0.0.1", port, kStatusLimit, &socket).empty()) {
    return {{Verdict::Ok, subject, "free"}};
  }
  const std::string status = StatusAnswer(socket);
  if (status.rfind("HTTP/1.1 200", 0) == 0 || status.rfind("HTTP/1.0 200", 0) == 0) {
    return {{Verdict::Ok, subject, "held by the running service, /status answers 200"}};
  }
  if (status.rfind("HTTP/1.", 0) == 0) {
    return {{Verdict::Warn, subject, "held by the running service, /status answers " +
                                         status.substr(std::min<std::size_t>(9, status.size()))}};
  }
  return {{Verdict::Fail, subject, "held by another program: the service could not listen"}};
}

std::filesystem::path RuntimeFolder(const SelfCheckSetup& setup) {
  const std::string& configured = setup.config.settings.runtimeDir;
  return configured.empty() ? setup.programDir / kDefaultRuntimeFolderName
                            : std::filesystem::path(configured);
}

// A folder the service makes when absent: there, a folder, and no other
// user able to change it; a private one also closed to others (Linux).
CheckLine CheckFolder(const std::string& name, const std::filesystem::path& folder,
                      bool privateFolder) {
  const std::string subject = "folder " + name;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(folder, error);
  if (!std::filesystem::exists(status)) {
    return {Verdict::Ok, subject, folder.string() + " absent, the service makes it"};
  }
  if (!std::filesystem::is_directory(status)) {
    return {Verdict::Fail, subject, folder.string() + " is not a folder"};
  }
  const std::string risk = platform::FolderOpenToOthers(folder);
  if (!risk.empty()) return {Verdict::Warn, subject, folder.string() + " " + risk};
#ifndef _WIN32
  const auto mode = static_cast<unsigned>(status.permissions()) & 0777u;
  if (privateFolder && (mode & ~platform::kPrivateFolderMode) != 0) {
    return {Verdict::Warn, subject,
            fmt::format("{} mode {:04o}, wider than the {:04o} the service gives it", folder.string(),
                        mode, platform::kPrivateFolderMode)};
  }
#else
  (void)privateFolder;  // Windows folders take the installation's access list
#endif
  return {Verdict::Ok, subject, folder.string()};
}

Lines CheckFolders(const SelfCheckSetup& setup) {
  Lines lines{CheckFolder("program", setup.programDir, false),
              CheckFolder("log", setup.programDir / "log", true),
              CheckFolder("dump", setup.programDir / "dump", true),
              CheckFolder("config", setup.programDir / "config", true)};
  if (!platform::kMarkersInRuntimeFolder) {
    lines.push_back({Verdict::Ok, "folder runtime_dir", "not used: the markers are named objects"});
  } else {
    const std::filesystem::path folder = RuntimeFolder(setup);
    CheckLine line = CheckFolder("runtime_dir", folder, false);
    std::error_code error;
    if (!setup.config.settings.runtimeDir.empty() && !std::filesystem::exists(folder, error)) {
      // The Debian unit's RuntimeDirectory makes it at every start.
      line = {Verdict::Warn, line.subject,
              folder.string() + " absent: the markers need it (a systemd unit makes it at start)"};
    }
    lines.push_back(line);
  }
  const auto free = platform::Env::Default()->freeDiskSpace(setup.programDir);
  if (!free) {
    lines.push_back({Verdict::Warn, "free disk space", "cannot be read"});
  } else {
    const double gib = static_cast<double>(*free) / static_cast<double>(std::uint64_t{1} << 30);
    const bool low = *free <= liblog::kLowDiskSpace;
    lines.push_back({low ? Verdict::Warn : Verdict::Ok, "free disk space",
                     fmt::format("{:.1f} GiB{}", gib, low ? ": old logs are being pruned" : "")});
  }
  return lines;
}

std::string OrdersByState(const journal::Connection& db) {
  journal::Statement orders(db.get(), "select state, count(*) from tOrder group by state order by state");
  if (!orders.ready()) return "no order table yet";
  std::string text;
  while (sqlite3_step(orders.get()) == SQLITE_ROW) {
    text += fmt::format("{}state {}: {}", text.empty() ? "" : ", ",
                        sqlite3_column_int64(orders.get(), 0), sqlite3_column_int64(orders.get(), 1));
  }
  return text.empty() ? "no orders" : "orders " + text;
}

Lines CheckJournal(const SelfCheckSetup& setup) {
  const std::filesystem::path file = journal::JournalFileOf(setup.programDir);
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    return {{Verdict::Ok, "journal", file.string() + " absent, made at the first start"}};
  }
  const journal::Connection db = journal::Connection::openReadOnly(file);
  if (!db.isOpen()) {
    return {{Verdict::Fail, "journal", file.string() + ": " + sqlite3_errstr(db.openCode())}};
  }
  int code = SQLITE_OK;
  const std::string check = db.text("pragma quick_check", &code);
  if (code != SQLITE_OK) {
    return {{Verdict::Fail, "journal", file.string() + ": " + sqlite3_errmsg(db.get())}};
  }
  if (check != "ok") return {{Verdict::Fail, "journal", file.string() + " damaged: " + check}};
  return {{Verdict::Ok, "journal", file.string() + " quick_check ok, " + OrdersByState(db)}};
}

Lines CheckMarkers(const SelfCheckSetup& setup) {
  const std::filesystem::path folder = RuntimeFolder(setup);
  const auto instance = platform::ProbeInstanceMarker(folder, setup.instanceMarkerName);
  const auto billing = platform::ProbeConnectionMarker(folder / ChargeAdapter::kMarkerName);
  Lines lines;
  const bool running = instance == platform::MarkerState::Held;
  if (instance == platform::MarkerState::NotRegularFile) {
    lines.push_back({Verdict::Fail, "marker service",
                     "the name is taken by something else: the service refuses to start"});
  } else {
    lines.push_back({Verdict::Ok, "marker service", running ? "running" : "not running"});
  }
  if (billing == platform::MarkerState::NotRegularFile) {
    lines.push_back({Verdict::Fail, "marker billing", "the name is taken by something else"});
  } else if (billing == platform::MarkerState::Held) {
    lines.push_back({Verdict::Ok, "marker billing", "up"});
  } else {
    lines.push_back({running ? Verdict::Warn : Verdict::Ok, "marker billing",
                     running ? "down while the service runs" : "down"});
  }
  return lines;
}

struct Check {
  const char* subject;  // named when the check overruns
  Lines (*run)(const SelfCheckSetup& setup);
};

// In the order of the report.
const Check kChecks[] = {
    {"config.toml", CheckConfigFile},   {"charge.conf", CheckChargeConf},
    {"command key prefix", CheckKeyPrefix}, {"cloud", CheckCloud},
    {"relay", CheckRelay},              {"billing", CheckBilling},
    {"control port", CheckControlPort}, {"folders", CheckFolders},
    {"journal", CheckJournal},          {"markers", CheckMarkers},
};

Lines Guarded(const Check& check, const SelfCheckSetup& setup) {
  try {
    return check.run(setup);
  } catch (const std::exception& error) {
    return {{Verdict::Fail, check.subject, std::string("check failed: ") + error.what()}};
  }
}

}  // namespace

int RunSelfCheck(const SelfCheckSetup& given) {
  // Shared with the threads, which may outlive this call.
  const auto setup = std::make_shared<const SelfCheckSetup>(given);
  std::vector<std::future<Lines>> running;
  for (const Check& check : kChecks) {
    std::packaged_task<Lines()> task([&check, setup] { return Guarded(check, *setup); });
    running.push_back(task.get_future());
    std::thread(std::move(task)).detach();
  }
  const auto deadline = std::chrono::steady_clock::now() + setup->runLimit;
  Lines all;
  bool overran = false;
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (running[i].wait_until(deadline) != std::future_status::ready) {
      overran = true;
      all.push_back({Verdict::Fail, kChecks[i].subject,
                     fmt::format("no result within the run's {} ms", setup->runLimit.count())});
    } else {
      for (CheckLine& line : running[i].get()) all.push_back(std::move(line));
    }
  }
  std::string report;
  for (const CheckLine& line : all) report += FormatCheckLine(line);
  report += FormatSummary(all);
  platform::WriteStdout(report);
  const int status = ExitStatusOf(all);
  if (overran) std::_Exit(status);
  return status;
}
