// cloud_sim: the cloud stand-in as a program for the demo. It makes a test
// CA and a server certificate in its certificate folder (the service trusts
// DIR/ca.pem through ca_file), prints every request with its checks and its
// answer, and takes one command per line on standard input. The token is
// never printed.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/cloud/cloud_simulator.h"
#include "sim/cloud/test_ca.h"
#include "sim/sim_console.h"
#include "sim/sim_options.h"

namespace {

constexpr char kUsage[] =
    "usage: cloud_sim [--listen ADDR:PORT] [--certs DIR] [--name HOST]... [--nid NID] "
    "[--token TOKEN]\n";

constexpr char kHelp[] =
    "commands, one per line (PATH: conf, spend, charged or a path starting with /):\n"
    "  answer PATH STATUS [BODY]        answer with this status and body\n"
    "  delay PATH MS                    answer after MS milliseconds\n"
    "  redirect PATH LOCATION [STATUS]  answer with a redirect (302 unless given)\n"
    "  drop PATH                        cut the connection instead of answering\n"
    "  normal PATH                      the default answer again; 'reset' for every path\n"
    "  identity NID TOKEN               the nid and token that count as right\n"
    "  status                           number of requests so far\n"
    "  quit\n";

// Defaults apply to each option that is not given; ok is false when the command line could not be
// read.
struct Arguments {
  kqsim::CloudOptions options;
  std::string certDir = "cloud-certs";
  std::vector<std::string> names;
  bool ok = true;
};

// The option reader gets pointers into parsed and fills them in read(), so the values set
// beforehand act as defaults.
Arguments ParseArguments(int argc, char** argv) {
  Arguments parsed;
  parsed.options.port = 8443;
  kqsim::SimOptions options;
  options.addListen(&parsed.options.address, &parsed.options.port);
  options.addText("--certs", &parsed.certDir);
  options.addTexts("--name", &parsed.names);
  options.addText("--nid", &parsed.options.nid);
  options.addText("--token", &parsed.options.token);
  parsed.ok = options.read(argc, argv);
  if (parsed.names.empty()) parsed.names = {parsed.options.address, "localhost"};
  return parsed;
}

// The fetch body with the token's value hidden.
std::string Masked(const std::string& body) {
  // For example "nid=7&token=abc&time=9" becomes "nid=7&token=********&time=9". The mask has a
  // fixed length, so it does not show how long the token is.
  const std::size_t start = body.find("token=");
  if (start == std::string::npos) return body;
  const std::size_t value = start + 6;
  const std::size_t end = body.find('&', value);
  return body.substr(0, value) + "********" + (end == std::string::npos ? "" : body.substr(end));
}

// Called by the simulator for each request, before any delay is waited out. Config requests carry
// a signature in the body and show its check; other paths show the nid header instead.
void PrintRequest(const kqsim::CloudRequestRecord& record, int status) {
  std::string line = record.method + " " + record.path;
  if (record.path == kqsim::kCloudConfigPath) {
    line += std::string(" sign ") + (record.signatureOk ? "ok" : "WRONG");
  } else {
    line += " nid " + record.header("nid");
  }
  line += std::string(" identity ") + (record.identityOk ? "ok" : "WRONG");
  // The simulator passes status 0 for a reply set to drop the connection.
  line += " -> " + (status == 0 ? std::string("dropped") : std::to_string(status));
  kqsim::Print(line + " " + Masked(record.body));
}

std::string PathOf(const std::string& word) {
  if (word == "conf") return kqsim::kCloudConfigPath;
  if (word == "spend") return kqsim::kCloudSpendPath;
  if (word == "charged") return kqsim::kCloudChargedPath;
  // Tests that the word starts with a slash. The empty result tells the callers that the word is
  // no path.
  return word.rfind('/', 0) == 0 ? word : "";
}

// A reply command: VERB PATH ARGS...; false when the arguments do not fit.
bool SetReply(kqsim::CloudSimulator& cloud, const std::string& verb, std::istringstream& words) {
  std::string word;
  words >> word;
  const std::string path = PathOf(word);
  if (path.empty()) return false;
  kqsim::CloudReply reply;
  try {
    if (verb == "answer") {
      std::string status;
      if (!(words >> status)) return false;
      std::string body;
      // Takes the rest of the line, so a JSON body may contain spaces. Without a body it stays
      // empty.
      std::getline(words >> std::ws, body);
      reply = kqsim::CloudReply::answer(std::stoi(status), body);
    } else if (verb == "delay") {
      std::string millis;
      if (!(words >> millis)) return false;
      // The new reply replaces the stored one entirely, so the usual success body is repeated here
      // and only the timing differs. It also replaces a body set earlier with answer.
      reply.body = path == kqsim::kCloudConfigPath ? R"({"flag":1,"msg":"1,2,3"})" : R"({"status":200})";
      reply.delay = std::chrono::milliseconds(std::stol(millis));
    } else if (verb == "redirect") {
      std::string location;
      std::string status = "302";
      if (!(words >> location)) return false;
      // When no word is left, the extraction fails without touching status, and 302 stays.
      words >> status;
      reply = kqsim::CloudReply::redirect(location, std::stoi(status));
    } else if (verb == "drop") {
      reply.drop = true;
    } else {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  cloud.setReply(path, reply);
  kqsim::Print(path + ": " + verb);
  return true;
}

// One input line; false when the program should end.
bool Execute(kqsim::CloudSimulator& cloud, const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  // Blank lines are ignored and do not end the program.
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  if (verb == "answer" || verb == "delay" || verb == "redirect" || verb == "drop") {
    if (!SetReply(cloud, verb, words)) kqsim::Print(std::string("bad arguments\n") + kHelp);
  } else if (verb == "normal") {
    std::string word;
    words >> word;
    const std::string path = PathOf(word);
    if (path.empty()) {
      kqsim::Print("usage: normal PATH");
      return true;
    }
    // A path without a built-in default loses its entry and gets 404 from then on.
    cloud.resetReply(path);
    kqsim::Print(path + ": default answer");
  } else if (verb == "reset") {
    cloud.resetReplies();
    kqsim::Print("default answers on every path");
  } else if (verb == "identity") {
    std::string nid;
    std::string token;
    // Both words are required; with one missing, the expected identity stays as it was. The
    // confirmation names only the nid.
    if (!(words >> nid >> token)) {
      kqsim::Print("usage: identity NID TOKEN");
      return true;
    }
    cloud.setIdentity(nid, token);
    kqsim::Print("expecting nid " + nid);
  } else if (verb == "status") {
    kqsim::Print(std::to_string(cloud.requestCount()) + " request(s)");
  } else {
    kqsim::Print(std::string("unknown command\n") + kHelp);
  }
  return true;
}

}  // namespace

// Returns 2 for a bad command line and 1 when the certificates cannot be written; otherwise the
// console loop decides the exit code.
int main(int argc, char** argv) {
  Arguments arguments = ParseArguments(argc, argv);
  if (!arguments.ok) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  kqsim::TestPki pki;
  std::string why;
  // Must come before the simulator starts, because its start() loads the certificate and key from
  // the files written here.
  if (!kqsim::WriteTestPki(arguments.certDir, arguments.names, &pki, &why)) {
    std::fprintf(stderr, "cloud_sim: %s\n", why.c_str());
    return 1;
  }
  arguments.options.certFile = pki.certFile.string();
  arguments.options.keyFile = pki.keyFile.string();
  arguments.options.onRequest = PrintRequest;
  // Copied because arguments.options is moved from on the next line, while the banner below still
  // needs the address.
  const std::string address = arguments.options.address;
  kqsim::CloudSimulator cloud(std::move(arguments.options));
  return kqsim::ServeConsole(
      "cloud_sim", address, cloud,
      [&](kqsim::CloudSimulator& sim) {
        // Asks the simulator for the port instead of using the option: after start() it is the one
        // really bound, even if 0 was requested.
        return "https://" + address + ":" + std::to_string(sim.port()) + ", CA in " +
               pki.caFile.string();
      },
      Execute);
}
