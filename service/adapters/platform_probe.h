// The test of candidate billing settings behind the "/detect" control
// route: reaches the given server with connections of its own and changes
// neither charge.conf nor the running adapter. Any thread, several at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/adapters/charge_connector.h"

// What a "/detect" body asks to be probed, read without any I/O.
struct DetectTarget {
  enum class Probe { None, Tcp, Database, Always };
  Probe probe = Probe::None;  // None: a class with nothing to probe, never reachable
  std::string addr;           // Tcp: the dotted IPv4 address
  std::uint16_t port = 0;     // Tcp
  ChargeSettings database;    // Database: class, mode, addr, database, user, pwd
};

// The body {class, addr, port, mode, database, user, pwd} read for its
// class; nothing, after logging the failure as detectChargePlatform
// describes, for a body that is not JSON or a member of the wrong type.
std::optional<DetectTarget> ReadDetectRequest(std::string_view body);

// The "/detect" body {class, addr, port, mode, database, user, pwd}: true
// when the platform of that class is reachable with those values. False
// with "charge adapter detect parse failed." for a body that is not JSON,
// "... parse exception." for a member of the wrong type, and silently for
// an unreachable server (the database probe logs its provider's error).
// Blocks for at most one probe: about 1 s for TCP, the login time-out for
// a database.
bool detectChargePlatform(std::string_view body, const std::string& odbcDriver);

// True when a TCP connection to the dotted IPv4 address and port is
// established within about 1 s; false for an address that is not dotted
// IPv4, a refusal, or no answer in time.
bool probeTcp(const std::string& address, std::uint16_t port);

// The answer of POST "/detect": logs "recv request to detect charge
// adapter." and gives 200 when detectChargePlatform holds, 500 otherwise.
int AnswerDetectRequest(std::string_view body, const std::string& odbcDriver);
