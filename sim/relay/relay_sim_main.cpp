// relay_sim: the relay stand-in as a program for the demo. It prints what
// happens on the link with a time stamp and takes one command per line on
// standard input. The token and the key prefix are never printed.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/relay/relay_simulator.h"
#include "sim/sim_console.h"
#include "sim/sim_options.h"

namespace {

constexpr char kUsage[] =
    "usage: relay_sim [--listen ADDR:PORT] [--nid NID] [--token TOKEN] [--key-prefix PREFIX]\n";

constexpr char kHelp[] =
    "commands, one per line:\n"
    "  send <text>                                     send the rest of the line as it is\n"
    "  command <event> <sn> <ip> <host> <som> [reward] send an encrypted command\n"
    "  token <nid> <token>                             send a token message, use it from now on\n"
    "  onoff <flag> <pc_name> <ip> [code][, ...]       send an on/off list (flag 0 on, 1 off)\n"
    "  ping <payload>                                  ping; the pong is printed\n"
    "  close [code]                                    close the current connection\n"
    "  drop                                            cut it without a close frame\n"
    "  status                                          connection counts\n"
    "  quit\n";

// When ok is false, main prints the usage text and exits with 2 without creating a simulator.
struct Arguments {
  kqsim::RelayOptions options;
  bool ok = true;
};

// The option table is given the addresses of fields in parsed, so reading has to finish before
// parsed is returned. Values set beforehand, such as the port, act as defaults.
Arguments ParseArguments(int argc, char** argv) {
  Arguments parsed;
  parsed.options.port = 16510;
  kqsim::SimOptions options;
  options.addListen(&parsed.options.address, &parsed.options.port);
  options.addText("--nid", &parsed.options.nid);
  options.addText("--token", &parsed.options.token);
  options.addText("--key-prefix", &parsed.options.keyPrefix);
  parsed.ok = options.read(argc, argv);
  return parsed;
}

// Has to run before the options are moved into the simulator, which copies the observer when it is
// constructed. The callbacks run on the I/O thread and capture nothing, so they depend on no
// object's lifetime.
void Observe(kqsim::RelayOptions& options) {
  options.observer.onOpen = [](const kqsim::RelayConnectionInfo& info) {
    kqsim::Print("open ?" + info.query);
  };
  options.observer.onClose = [](const kqsim::RelayConnectionInfo& info) {
    kqsim::Print("closed code " + std::to_string(info.closeCode));
  };
  options.observer.onMessage = [](const std::string& text) { kqsim::Print("recv " + text); };
  options.observer.onPong = [](const std::string& payload) { kqsim::Print("pong " + payload); };
}

// Turns the result of a relay call into one printed line: a false result for "drop" prints "drop
// failed: no open connection".
void Report(bool done, const std::string& what) {
  kqsim::Print(done ? what : what + " failed: no open connection");
}

// False means the words could not be read and makes Execute print the usage line. A command that
// was read but could not be sent returns true, because Report has already told the user.
bool SendCommand(kqsim::RelaySimulator& relay, std::istringstream& words) {
  kqsim::RelayCommand command;
  std::string som;
  std::string reward;
  if (!(words >> command.event >> command.sn >> command.ip >> command.host >> som)) return false;
  // std::stoul throws when the text does not start with a number or the number does not fit; the
  // handler turns both into the usage line instead of ending the program.
  try {
    command.som = static_cast<std::uint32_t>(std::stoul(som));
    // Without a sixth word reward stays empty, and the payload then has no reward_amount member.
    if (words >> reward) command.reward = static_cast<std::uint32_t>(std::stoul(reward));
  } catch (const std::exception&) {
    return false;
  }
  Report(relay.sendCommand(command), "sent " + command.event + " sn " + command.sn);
  return true;
}

// Takes the unsplit rest of the line because the list is separated by commas first and by spaces
// second.
bool SendOnOff(kqsim::RelaySimulator& relay, const std::string& text) {
  const auto list = kqsim::ParseOnOffList(text);
  if (!list) return false;
  Report(relay.sendText(kqsim::BuildOnOffMessage(*list)),
         "sent on/off list of " + std::to_string(list->size()));
  return true;
}

// One input line; false when the program should end.
bool Execute(kqsim::RelaySimulator& relay, const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  std::string rest;
  // Skips the blanks after the verb but keeps those inside the text: "send  a  b" gives the verb
  // "send" and the rest "a  b".
  std::getline(words >> std::ws, rest);
  std::istringstream restWords(rest);
  // A blank line is ignored; returning false here would end the program.
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  if (verb == "send") {
    Report(relay.sendText(rest), "sent " + rest);
  } else if (verb == "command") {
    if (!SendCommand(relay, restWords)) kqsim::Print("usage: command <event> <sn> <ip> <host> <som> [reward]");
  } else if (verb == "onoff") {
    if (!SendOnOff(relay, rest)) kqsim::Print("usage: onoff <flag> <pc_name> <ip> [code][, ...]");
  } else if (verb == "token") {
    std::string nid;
    std::string token;
    if (!(restWords >> nid >> token)) {
      kqsim::Print("usage: token <nid> <token>");
      return true;
    }
    // The order matters: sendToken builds its message from the stored values. They stay stored
    // when no connection is open, so the send can fail and the new token still be in use
    // afterwards.
    relay.setToken(nid, token);
    Report(relay.sendToken(), "sent token nid " + nid);
  } else if (verb == "ping") {
    Report(relay.ping(rest), "ping " + rest);
  } else if (verb == "close") {
    // 1000 is the WebSocket status for a normal closure. With nothing after the verb the
    // extraction stops at the end of the text and leaves this value alone.
    int code = 1000;
    restWords >> code;
    Report(relay.closeConnection(static_cast<std::uint16_t>(code)), "close " + std::to_string(code));
  } else if (verb == "drop") {
    Report(relay.dropConnection(), "drop");
  } else if (verb == "status") {
    kqsim::Print("connections " + std::to_string(relay.connectionCount()) + ", open " +
          std::to_string(relay.openConnectionCount()));
  } else {
    kqsim::Print(std::string("unknown command\n") + kHelp);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments = ParseArguments(argc, argv);
  if (!arguments.ok) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Observe(arguments.options);
  // Copied before the options are moved away. The lambda below refers to this copy, so it must
  // live until ServeConsole returns.
  const std::string address = arguments.options.address;
  kqsim::RelaySimulator relay(std::move(arguments.options));
  // The lambda asks the simulator for its port instead of using the configured one, so a listen
  // port of 0 is shown as the port really bound.
  return kqsim::ServeConsole(
      "relay_sim", address, relay,
      [&](kqsim::RelaySimulator& sim) {
        return address + ":" + std::to_string(sim.port()) + "/async_app";
      },
      Execute);
}
