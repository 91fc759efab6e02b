// pubwin_sim: the Pubwin billing server stand-in as a program for the demo.
// It prints every connection and request with its outcome and takes one
// command per line on standard input.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "sim/pubwin/pubwin_simulator.h"
#include "sim/sim_console.h"
#include "sim/sim_options.h"

namespace {

constexpr char kUsage[] = "usage: pubwin_sim [--listen ADDR:PORT] [--trickle MS]\n";

constexpr char kHelp[] =
    "commands, one per line:\n"
    "  on NAME IP CARD   computer NAME is logged on with CARD (replaces NAME)\n"
    "  off NAME          computer NAME is logged off\n"
    "  list              the logged-on computers\n"
    "  fault KIND        answer from now on: none, magic (wrong magic), oversize (length 4 MiB),\n"
    "                    zero (empty body), silence, cut-header, cut-body, trickle\n"
    "  body TEXT         answer with TEXT as the body; 'body' alone: the list again\n"
    "  disconnect        cut the open connections\n"
    "  status            connection and request counts\n"
    "  quit\n";

// When ok is false, main prints the usage text and exits with code 2.
struct Arguments {
  kqsim::PubwinOptions options;
  bool ok = true;
};

// The option reader is handed pointers to fields of parsed, so parsed has to stay in place until
// read() has run.
Arguments ParseArguments(int argc, char** argv) {
  Arguments parsed;
  kqsim::SimOptions options;
  options.addListen(&parsed.options.address, &parsed.options.port);
  options.addMillis("--trickle", &parsed.options.trickleDelay);
  parsed.ok = options.read(argc, argv);
  return parsed;
}

// Must run before the simulator is built, since the options are moved into it. The callbacks run
// on the simulator's I/O thread, or on the thread in stop() for connections that end there, so
// their lines can come between those of the commands.
void Observe(kqsim::PubwinOptions& options) {
  options.observer.onConnection = [](bool opened) {
    kqsim::Print(opened ? "connection opened" : "connection closed");
  };
  options.observer.onRequest = [](const kqsim::PubwinRequestRecord& record, const std::string& outcome) {
    kqsim::Print("request of " + std::to_string(record.bytes.size()) + " bytes -> " + outcome);
  };
}

// computers() returns a copy taken under the simulator's lock, so the lock is not held while
// printing.
void PrintList(const kqsim::PubwinSimulator& pubwin) {
  for (const kqsim::PubwinComputer& computer : pubwin.computers()) {
    kqsim::Print("computer " + computer.name + " " + computer.ip + " card " + computer.card);
  }
}

// An unknown name prints the help and leaves the current fault in force.
void SetFault(kqsim::PubwinSimulator& pubwin, const std::string& name) {
  const auto fault = kqsim::PubwinFaultNamed(name);
  if (!fault) {
    kqsim::Print(std::string("unknown fault\n") + kHelp);
    return;
  }
  pubwin.setFault(*fault);
  kqsim::Print(std::string("fault: ") + kqsim::PubwinFaultName(*fault));
}

// One input line; false when the program should end.
bool Execute(kqsim::PubwinSimulator& pubwin, const std::string& line) {
  // Splits the line into the first word and the rest with its inner spaces kept: "body a  b" gives
  // verb "body" and rest "a  b". Commands that take several words read them from restWords.
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  std::string rest;
  std::getline(words >> std::ws, rest);
  std::istringstream restWords(rest);
  // A blank line is no command and prints nothing.
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  if (verb == "on") {
    kqsim::PubwinComputer computer;
    // All three words must be there, or nothing is changed; words after the card are ignored.
    if (!(restWords >> computer.name >> computer.ip >> computer.card)) {
      kqsim::Print("usage: on NAME IP CARD");
      return true;
    }
    pubwin.setComputer(computer);
    kqsim::Print("on: " + computer.name);
  } else if (verb == "off") {
    pubwin.removeComputer(rest);
    kqsim::Print("off: " + rest);
  } else if (verb == "list") {
    PrintList(pubwin);
  } else if (verb == "fault") {
    SetFault(pubwin, rest);
  } else if (verb == "body") {
    // No text means nullopt, which brings the generated list back, so an empty body cannot be set
    // from here; the fault "zero" announces one instead.
    pubwin.setBody(rest.empty() ? std::nullopt : std::optional<std::string>(rest));
    kqsim::Print("answer body: " + pubwin.answerBody());
  } else if (verb == "disconnect") {
    kqsim::Print("cut " + std::to_string(pubwin.dropConnections()) + " connection(s)");
  } else if (verb == "status") {
    // Each figure is read under its own lock, so the three may belong to slightly different
    // moments while clients are active.
    kqsim::Print("connections " + std::to_string(pubwin.connectionCount()) + ", open " +
                 std::to_string(pubwin.openConnectionCount()) + ", requests " +
                 std::to_string(pubwin.requests().size()));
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
  // Copied now because the next line moves the options away, and the lambda below still needs the
  // address.
  const std::string address = arguments.options.address;
  kqsim::PubwinSimulator pubwin(std::move(arguments.options));
  // The port is asked of the simulator when the lambda runs, not taken from the options: with port
  // 0 the real number is known only after start().
  return kqsim::ServeConsole(
      "pubwin_sim", address, pubwin,
      [&](kqsim::PubwinSimulator& sim) { return address + ":" + std::to_string(sim.port()); }, Execute);
}
