// "/status" and "/metrics" of the real service program: the status as
// JSON with the 200 / 503 rule, and the metrics as a real parser of the
// text format reads them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <string>

#include "base/json.h"
#include "sim/relay/relay_simulator.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace e2e_test;

// The relay simulator is given this token, and the link test then searches the raw bodies of both
// "/status" and "/metrics" for it, so the text must be one that could not turn up there by chance.
constexpr char kToken[] = "e2e-Status-Secret-Token";

// The defaults stand for "no HTTP answer": a status of -1 equals no real code, so a failed request
// shows up as a failed status check.
struct Answer {
  int status = -1;
  std::string contentType;
  std::string body;
};

// Each call opens its own client, so an answer never depends on a connection left from an earlier
// request. A refused connection or a time-out gives the default Answer.
Answer Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(20, 0);
  const auto result = client.Get(path.c_str());
  if (!result) return {};
  return {result->status, result->get_header_value("Content-Type"), result->body};
}

// The checks are EXPECT because gtest's ASSERT macros need a function returning void. After a
// failed parse the caller therefore still goes on with whatever root holds.
Json::Value StatusOf(const Answer& answer) {
  Json::Value root;
  EXPECT_TRUE(ParseJson(answer.body, &root)) << answer.body;
  EXPECT_EQ(answer.contentType, "application/json");
  return root;
}

// The metrics text read by the text-format parser of the Prometheus Python
// client, run as a program: its families as JSON (name, type, samples).
constexpr char kParser[] = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
families = text_string_to_metric_families(open(sys.argv[1], encoding='utf-8').read())
print(json.dumps([{'name': f.name, 'type': f.type,
                   'samples': [{'name': s.name, 'labels': s.labels, 'value': s.value}
                               for s in f.samples]} for f in families]))
)";

// Runs the parser as a child process over two files in a temporary directory, which must live
// until pclose has returned. Standard error is joined to the output, so a Python traceback appears
// in the failure message, but anything printed there also ends up in the text parsed as JSON.
Json::Value ParsedMetrics(const std::string& text) {
  testing_support::TempDir dir;
  WriteTextFile(dir.path() / "metrics.txt", text);
  WriteTextFile(dir.path() / "parse.py", kParser);
  const std::string command = std::string(KQ_PYTHON3) + " " + (dir.path() / "parse.py").string() +
                              " " + (dir.path() / "metrics.txt").string() + " 2>&1";
  std::string output;
  // If popen fails, output stays empty and the failure is left to the JSON check below.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    // pclose waits for the program to end. A text the parser rejects raises an exception in
    // Python, which gives a non-zero status here.
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  Json::Value families;
  EXPECT_TRUE(ParseJson(output, &families)) << output;
  return families;
}

// The family named name (the parser drops a counter's "_total").
Json::Value Family(const Json::Value& families, const std::string& name) {
  for (const auto& family : families) {
    if (family["name"].asString() == name) return family;
  }
  // A missing family becomes a null value: its "type" reads as an empty string and its "samples"
  // as an empty list, so the callers' comparisons fail without a crash.
  return Json::Value();
}

// The value of the sample named name whose label label is value ("" for none).
double SampleValue(const Json::Value& family, const std::string& name, const std::string& label = "",
                   const std::string& value = "") {
  for (const auto& sample : family["samples"]) {
    if (sample["name"].asString() != name) continue;
    // With a label given, the first sample whose label matches wins: "state" and "1" pick the
    // sample labelled state="1".
    if (label.empty() || sample["labels"][label].asString() == value) return sample["value"].asDouble();
  }
  // Marks a missing sample. The values checked in this file are 0 or more, so -1 cannot pass for
  // one of them.
  return -1;
}

struct FamilyCase {
  const char* name;
  const char* type;
};

// Every family the text must hold, as the parser names and types it.
const FamilyCase kFamilies[] = {
    {"kqchadapter_link_up", "gauge"},
    {"kqchadapter_link_reconnects", "counter"},
    {"kqchadapter_billing_up", "gauge"},
    {"kqchadapter_outgoing_queue_messages", "gauge"},
    {"kqchadapter_commands", "counter"},
    {"kqchadapter_orders", "gauge"},
    {"kqchadapter_billing_request_duration_seconds", "histogram"},
    {"kqchadapter_cloud_request_duration_seconds", "histogram"},
};

// The order matters: the relay starts first because its port goes into the configuration, and both
// files are written before the service starts. The status is read with the link up, then again
// after the relay has stopped, and the metrics last, so they must show the link down.
TEST(ServiceStatus, LinkUpThen503WhenTheRelayGoesAndMetricsAParserReads) {
  kqsim::RelayOptions options;
  options.nid = "4455";
  options.token = kToken;
  kqsim::RelaySimulator relay(options);
  ASSERT_TRUE(relay.start());
  ServiceTree tree;
  tree.writeConfig("[config]\nip = \"127.0.0.1\"\n[kqserver]\ntransport = " +
                   std::to_string(relay.port()) + "\n");
  WriteTextFile(tree.root() / "config" / "charge.conf", "[config]\nclass=6\n");
  ServiceProcess service(tree);
  ASSERT_TRUE(service.waitForLogEntry("[Info] update netbar info success. nid:4455"));
  // The control port may open after the link is up (under Wine it does).
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();

  Answer answer = Get(tree.httpPort(), "/status");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body.find(kToken), std::string::npos);
  Json::Value status = StatusOf(answer);
  EXPECT_TRUE(std::regex_match(status["version"].asString(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
  EXPECT_TRUE(status["uptime_seconds"].isIntegral());
  EXPECT_TRUE(status["link"]["open"].asBool());
  EXPECT_TRUE(std::regex_match(status["link"]["since"].asString(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // Only the type is checked, as these values can depend on timing.
  for (const char* member : {"reconnects", "queued", "oldest_queued_seconds"}) {
    EXPECT_TRUE(status["link"][member].isIntegral()) << member;
  }
  EXPECT_EQ(status["identity"]["nid"].asString(), "4455");
  EXPECT_EQ(status["billing"]["class"].asInt(), 6);
  EXPECT_TRUE(status["billing"]["up"].asBool());
  EXPECT_TRUE(status["billing"]["since"].isString());
  EXPECT_TRUE(status["billing"]["last_report"].isNull());  // the first report comes after 30 s
  for (const char* state : {"0", "1", "2"}) {
    EXPECT_EQ(status["journal"]["orders"][state].asInt(), 0) << state;
  }
  EXPECT_TRUE(status["journal"]["file_bytes"].isIntegral());
  // Only the member's presence is required, whatever its value. isMember does not add the member,
  // while indexing this non-const value would.
  EXPECT_TRUE(status["journal"].isMember("last_backup"));
  EXPECT_EQ(status["tasks"]["running"].asInt(), 0);
  EXPECT_TRUE(status["cloud"].isMember("last_fetch"));
  EXPECT_TRUE(status["cloud"]["last_fetch_ok"].isBool());
  EXPECT_EQ(status["cloud"]["flags"].asInt(), 1);

  relay.stop();
  // The service has to notice the loss first; asking before this entry could still give 200.
  ASSERT_TRUE(service.waitForLogEntry("[Info] disconnect with kqtransform."));
  answer = Get(tree.httpPort(), "/status");
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_FALSE(StatusOf(answer)["link"]["open"].asBool());

  answer = Get(tree.httpPort(), "/metrics");
  // "/metrics" answers 200 even while "/status" gives 503. The ASSERT keeps any other answer from
  // reaching the parser.
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(answer.body.find(kToken), std::string::npos);
  const Json::Value families = ParsedMetrics(answer.body);
  for (const auto& c : kFamilies) EXPECT_EQ(Family(families, c.name)["type"].asString(), c.type) << c.name;
  // Exactly 0 means the gauge is present and down; an absent one would give -1. Billing is still
  // up below, so the lost link alone caused the 503.
  EXPECT_EQ(SampleValue(Family(families, "kqchadapter_link_up"), "kqchadapter_link_up"), 0);
  EXPECT_EQ(SampleValue(Family(families, "kqchadapter_billing_up"), "kqchadapter_billing_up"), 1);
  const Json::Value orders = Family(families, "kqchadapter_orders");
  for (const char* state : {"0", "1", "2"}) {
    EXPECT_EQ(SampleValue(orders, "kqchadapter_orders", "state", state), 0) << state;
  }
  // The family is looked up without "_total" but its sample with it. The 0 shows that code 1005
  // has a sample before any command has been sent.
  EXPECT_EQ(SampleValue(Family(families, "kqchadapter_commands"), "kqchadapter_commands_total",
                        "code", "1005"),
            0);
  const Json::Value cloud = Family(families, "kqchadapter_cloud_request_duration_seconds");
  // The "+Inf" bucket counts all observations, so its value depends on the requests made so far.
  // At least 0 only proves the bucket is there, since a missing one gives -1.
  EXPECT_GE(SampleValue(cloud, "kqchadapter_cloud_request_duration_seconds_bucket", "le", "+Inf"), 0);

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(10s), ProcessEnd::Exited(0));
}

// platformClass is what charge.conf asks for; the other fields are what "/status" must then
// report. An unknown number such as 7 is reported as class 0, while 3 keeps its number although it
// is down.
struct PlatformCase {
  int platformClass;
  int httpStatus;
  int reportedClass;
  bool up;
};

// Without a relay only the billing platform counts.
TEST(ServiceStatus, WithoutARelayTheBillingPlatformDecides) {
  const PlatformCase cases[] = {
      {6, 200, 6, true},   // TongLian: up from the start
      {7, 503, 0, false},  // no platform of that number
      {3, 503, 3, false},  // Pubwin with no server address
  };
  for (const auto& c : cases) {
    // Each case has its own tree and process, so nothing carries over from the platform before.
    ServiceTree tree;
    tree.writeConfig("");
    WriteTextFile(tree.root() / "config" / "charge.conf",
                  "[config]\nclass=" + std::to_string(c.platformClass) + "\n");
    ServiceProcess service(tree);
    ASSERT_TRUE(service.waitUntilServing()) << service.describe();
    const Answer answer = Get(tree.httpPort(), "/status");
    EXPECT_EQ(answer.status, c.httpStatus) << c.platformClass << " " << answer.body;
    const Json::Value status = StatusOf(answer);
    // The link is not configured, so it does not count against the status: class 6 gets 200 with
    // no link at all.
    EXPECT_FALSE(status["link"]["configured"].asBool());
    EXPECT_TRUE(status["link"]["since"].isNull());
    EXPECT_EQ(status["billing"]["class"].asInt(), c.reportedClass) << c.platformClass;
    EXPECT_EQ(status["billing"]["up"].asBool(), c.up) << c.platformClass;
  }
}

}  // namespace
