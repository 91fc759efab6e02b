/*
 * Answers whether a billing platform can be reached with the settings in a JSON body. The body is
 * first reduced to a DetectTarget, which names one kind of probe and the values it needs; only
 * then is that probe run. Errors in the body end in the first step and are logged there, so the
 * second step sees complete targets only. No state is kept between calls: the TCP probe builds its
 * own io_context and socket each time.
 */
#include "service/adapters/platform_probe.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>

#include "base/json.h"
#include "common/logger.h"
#include "service/adapters/charge_connector.h"
#include "service/adapters/host_record.h"
#include "service/adapters/yuren_connector.h"

namespace {

constexpr std::uint16_t kSdkServerPort = 11138;
constexpr auto kTcpProbeWait = std::chrono::seconds(1) + std::chrono::microseconds(500);
constexpr int kOk = 200;
constexpr int kFailed = 500;

std::string Member(const Json::Value& root, const char* name) {
  return JsonText(root.get(name, Json::Value()));
}

ChargeSettings DatabaseSettings(const Json::Value& root) {
  ChargeSettings settings;
  settings.platformClass = root.get("class", 0).asInt();
  settings.mode = root.get("mode", 0).asInt();
  settings.addr = Member(root, "addr");
  settings.database = Member(root, "database");
  settings.user = Member(root, "user");
  settings.pwd = Member(root, "pwd");
  return settings;
}

// Throws Json::LogicError for a member of the wrong type. Reads only what
// the class's probe uses, so a stray member of another class is no error.
DetectTarget ReadTarget(const Json::Value& root) {
  // Starts as Probe::None, so a class number that matches no case falls to default and is answered
  // as not reachable.
  DetectTarget target;
  switch (static_cast<ChargePlatform>(root.get("class", 0).asInt())) {
    case ChargePlatform::Extend:
      target.probe = DetectTarget::Probe::Tcp;
      target.addr = Member(root, "addr");
      target.port = kSdkServerPort;
      break;
    case ChargePlatform::Yuren:
    case ChargePlatform::YurenV8:
      target.probe = DetectTarget::Probe::Database;
      target.database = DatabaseSettings(root);
      break;
    case ChargePlatform::Pubwin:
      target.probe = DetectTarget::Probe::Tcp;
      target.addr = Member(root, "addr");
      target.port = static_cast<std::uint16_t>(root.get("port", 0).asUInt());
      break;
    case ChargePlatform::TongLian: target.probe = DetectTarget::Probe::Always; break;
    default: break;
  }
  return target;
}

}  // namespace

bool probeTcp(const std::string& address, std::uint16_t port) {
  asio::error_code error;
  const asio::ip::address_v4 ip = asio::ip::make_address_v4(address, error);
  if (error) return false;
  asio::io_context io;
  // Declared after io so that it is destroyed first; a socket must not outlive its context.
  asio::ip::tcp::socket socket(io);
  bool connected = false;
  // The handler writes to a local by reference. That holds because handlers run only inside
  // run_for below, on this thread; after a time-out io is not run again, so the aborted handler is
  // discarded without being called.
  socket.async_connect({ip, port}, [&connected](const asio::error_code& result) {
    connected = !result;
  });
  // Returns as soon as the connect has ended, since io then has no work left: a refusal is
  // answered at once and only silence costs the full wait.
  io.run_for(kTcpProbeWait);
  if (!connected) socket.shutdown(asio::ip::tcp::socket::shutdown_both, error);
  socket.close(error);
  return connected;
}

std::optional<DetectTarget> ReadDetectRequest(std::string_view body) {
  Json::Value root;
  if (!ParseJson(body, &root)) {
    LogMessage(Error, "charge adapter detect parse failed.");
    return std::nullopt;
  }
  try {
    // ReadTarget throws on the first bad member, so a caller gets either a complete target or
    // nothing.
    return ReadTarget(root);
  } catch (const std::exception&) {
    LogMessage(Error, "charge adapter detect parse exception.");
    return std::nullopt;
  }
}

bool detectChargePlatform(std::string_view body, const std::string& odbcDriver) {
  const std::optional<DetectTarget> target = ReadDetectRequest(body);
  if (!target) return false;
  switch (target->probe) {
    case DetectTarget::Probe::Tcp: return probeTcp(target->addr, target->port);
    case DetectTarget::Probe::Database: return YurenConnector::probe(odbcDriver, target->database);
    // No connection is made here: reading the class is enough for a yes.
    case DetectTarget::Probe::Always: return true;
    case DetectTarget::Probe::None: return false;
  }
  return false;
}

int AnswerDetectRequest(std::string_view body, const std::string& odbcDriver) {
  LogMessage(Info, "recv request to detect charge adapter.");
  // A malformed body and an unreachable server both give 500; only the log tells them apart.
  return detectChargePlatform(body, odbcDriver) ? kOk : kFailed;
}
