// billing_sim: the billing server stand-in as a program for the demo. It
// prints every request it receives with its outcome and takes one command per
// line on standard input. The access key is never printed.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "sim/billing/billing_simulator.h"
#include "sim/sim_console.h"
#include "sim/sim_options.h"

namespace {

constexpr char kUsage[] = "usage: billing_sim [--listen ADDR:PORT] [--seed FILE] [--key KEY]\n";

constexpr char kHelp[] =
    "commands, one per line (TYPE: 1 card query, 2 deduction, 4 host infos, 10 top-up/award):\n"
    "  fail TYPE CODE    answer {\"data\":{\"error\":CODE}} (decimal or 0x...)\n"
    "  code TYPE CODE    make the library call back with CODE and no text\n"
    "  delay TYPE MS     answer after MS milliseconds\n"
    "  drop TYPE         never answer\n"
    "  normal TYPE       answer normally again; 'clear' does it for every type\n"
    "  refuse on|off     refuse every hello\n"
    "  disconnect        cut the open connections\n"
    "  state             computers and members\n"
    "  quit\n";

// When ok is false, main prints the usage and exits with 2 before a simulator is made.
struct Arguments {
  kqsim::BillingOptions options;
  std::string seedFile;
  bool ok = true;
};

Arguments ParseArguments(int argc, char** argv) {
  Arguments parsed;
  // The option reader is given pointers to the fields of parsed, so parsed has to stay in place
  // until read has run.
  kqsim::SimOptions options;
  options.addListen(&parsed.options.address, &parsed.options.port);
  options.addText("--seed", &parsed.seedFile);
  options.addText("--key", &parsed.options.accessKey);
  parsed.ok = options.read(argc, argv);
  return parsed;
}

// Has to run before main moves the options into the simulator. The callbacks capture nothing, so
// they stay valid after this function has returned.
void Observe(kqsim::BillingOptions& options) {
  options.observer.onConnection = [](bool opened) {
    kqsim::Print(opened ? "connection opened" : "connection closed");
  };
  options.observer.onHello = [](bool accepted) {
    kqsim::Print(accepted ? "hello accepted" : "hello refused");
  };
  options.observer.onRequest = [](const kqsim::BillingRequestRecord& record,
                                  const std::string& outcome) {
    kqsim::Print("request #" + std::to_string(record.id) + " " + record.text + " -> " + outcome);
  };
}

void PrintState(const kqsim::BillingSimulator& billing) {
  for (const kqsim::BillingComputer& computer : billing.computers()) {
    std::string line = "computer " + computer.name + " " + computer.ip + " card " +
                       (computer.card.empty() ? "-" : computer.card);
    // A card that no member holds still gets its line, only without the balances.
    if (const auto member = billing.member(computer.card)) {
      line += " (balance " + std::to_string(member->balance) + ", award " +
              std::to_string(member->award) + ")";
    }
    kqsim::Print(line);
  }
}

// A fault command: VERB TYPE [VALUE].
bool SetFault(kqsim::BillingSimulator& billing, const std::string& verb, std::istringstream& words) {
  int type = 0;
  std::string value;
  if (!(words >> type)) return false;
  words >> value;
  try {
    // Base 0 takes the radix from the prefix: 0x1000000E gives 268435470, and 010 is octal and
    // gives 8. A missing value counts as 0. The value is converted before the verb is looked at,
    // so text that is not a number is refused even for drop and normal, which do not use it.
    const unsigned long number = value.empty() ? 0 : std::stoul(value, nullptr, 0);
    const auto code = static_cast<std::uint32_t>(number);
    // fail and delay accept an explicit 0, so they test whether a value was typed; code tests the
    // number itself, which refuses both a missing value and 0.
    if (verb == "fail" && !value.empty()) {
      billing.setFault(type, kqsim::BillingFault::error(code));
    } else if (verb == "code" && number != 0) {
      billing.setFault(type, kqsim::BillingFault::callbackCode(code));
    } else if (verb == "delay" && !value.empty()) {
      billing.setFault(type, kqsim::BillingFault::delayed(std::chrono::milliseconds(number)));
    } else if (verb == "drop") {
      billing.setFault(type, kqsim::BillingFault::drop());
    } else if (verb == "normal") {
      billing.setFault(type, kqsim::BillingFault{});
    } else {
      return false;
    }
  } catch (const std::exception&) {
    // stoul throws on text that is no number or is out of range. That happens before setFault is
    // reached, so the type keeps the fault it had.
    return false;
  }
  kqsim::Print("type " + std::to_string(type) + ": " + verb + (value.empty() ? "" : " " + value));
  return true;
}

// One input line; false when the program should end.
bool Execute(kqsim::BillingSimulator& billing, const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  // A blank line is skipped without a message. Mistyped commands print the help and go on as well;
  // only quit ends the program.
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  if (verb == "fail" || verb == "code" || verb == "delay" || verb == "drop" || verb == "normal") {
    if (!SetFault(billing, verb, words)) kqsim::Print(std::string("bad arguments\n") + kHelp);
  } else if (verb == "clear") {
    billing.clearFaults();
    kqsim::Print("every type answers normally");
  } else if (verb == "refuse") {
    std::string onOff;
    words >> onOff;
    // Only the exact word on starts the refusing; any other word, or none, goes back to accepting.
    billing.setRefuseHello(onOff == "on");
    kqsim::Print(onOff == "on" ? "refusing hellos" : "accepting hellos");
  } else if (verb == "disconnect") {
    kqsim::Print("cut " + std::to_string(billing.dropConnections()) + " connection(s)");
  } else if (verb == "state") {
    PrintState(billing);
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
  // Copied before the options are moved from on the next line. The lambda below holds it by
  // reference, so it has to live until ServeConsole returns.
  const std::string address = arguments.options.address;
  kqsim::BillingSimulator billing(std::move(arguments.options));
  std::string why;
  // The seed is loaded before the console starts, so a bad file ends the program with 1 and no
  // command ever meets a half-prepared state.
  if (!arguments.seedFile.empty() && !billing.seedFile(arguments.seedFile, &why)) {
    std::fprintf(stderr, "billing_sim: %s\n", why.c_str());
    return 1;
  }
  // The port is asked of the simulator, since the options it was configured with have been moved
  // away by now.
  return kqsim::ServeConsole(
      "billing_sim", address, billing,
      [&](kqsim::BillingSimulator& sim) { return address + ":" + std::to_string(sim.port()); },
      Execute, PrintState);
}
