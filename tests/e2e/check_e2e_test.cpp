// kqchadapter64 --check run as a technician runs it: the real program in an
// installation tree, against the relay, Pubwin and cloud simulators, once
// with everything in place and once for each common mistake.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/cloud/cloud_simulator.h"
#include "sim/cloud/test_ca.h"
#include "sim/pubwin/pubwin_simulator.h"
#include "sim/relay/relay_simulator.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/service_process.h"
#include "tests/support/silent_listener.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace e2e_test;
using testing_support::ProgramPath;
using testing_support::TempDir;

// The check ends within its own 20 s whatever the peers do; Wine adds its start.
constexpr auto kCheckWait = 40s;

// What a setup gives the files; a broken setup changes one part.
struct SiteFiles {
  std::optional<int> httpPort;  // instead of the tree's own
  std::string cloudUrl;
  std::string relayPort;
  std::string caFile;
  std::string keyPrefix = "abcdefghijk";
  std::string extraSettings;
  std::string chargeConf;
  std::function<void(const ServiceTree&)> prepare;
};

struct CheckRun {
  int status = -1;
  std::string output;
};

// The simulators of a cafe that is set up right, with the files that say so.
class CheckSite {
 public:
  CheckSite() {
    EXPECT_TRUE(kqsim::WriteTestPki(mPkiDir.path(), {"127.0.0.1"}, &mPki));
    kqsim::CloudOptions cloud;
    cloud.certFile = mPki.certFile.string();
    cloud.keyFile = mPki.keyFile.string();
    mCloud = std::make_unique<kqsim::CloudSimulator>(cloud);
    EXPECT_TRUE(mCloud->start());
    EXPECT_TRUE(mRelay.start());
    kqsim::PubwinOptions pubwin;
    pubwin.port = 0;
    mPubwin = std::make_unique<kqsim::PubwinSimulator>(pubwin);
    EXPECT_TRUE(mPubwin->start());
  }

  SiteFiles good() const {
    SiteFiles setup;
    setup.cloudUrl = "https://127.0.0.1:" + std::to_string(mCloud->port());
    setup.relayPort = std::to_string(mRelay.port());
    setup.caFile = ProgramPath(mPki.caFile);
    setup.chargeConf = "[config]\nclass=3\naddr=127.0.0.1\nport=" + std::to_string(mPubwin->port()) + "\n";
    return setup;
  }

  void write(ServiceTree& tree, const SiteFiles& setup) const {
    const std::string relay =
        "[config]\nip = \"127.0.0.1\"\n[kqserver]\ntransport = " + setup.relayPort + "\n";
    const std::string settings = "cloud_url = \"" + setup.cloudUrl + "\"\nca_file = '" +
                                 setup.caFile + "'\ncommand_key_prefix = \"" + setup.keyPrefix +
                                 "\"\n" + setup.extraSettings;
    if (setup.httpPort) {
      tree.writeRawConfig(relay + "[chadapter]\nruntime_dir = '" + ProgramPath(tree.runtimeDir()) +
                          "'\nhttp_port = " + std::to_string(*setup.httpPort) + "\n" + settings);
    } else {
      tree.writeConfigWithSettings(relay, settings);
    }
    WriteTextFile(tree.root() / "config" / "charge.conf", setup.chargeConf);
    if (setup.prepare) setup.prepare(tree);
  }

 private:
  TempDir mPkiDir;
  kqsim::TestPki mPki;
  std::unique_ptr<kqsim::CloudSimulator> mCloud;
  kqsim::RelaySimulator mRelay{kqsim::RelayOptions{}};
  std::unique_ptr<kqsim::PubwinSimulator> mPubwin;
};

CheckRun RunCheck(const ServiceTree& tree) {
  ServiceProcess::Options options;
  options.arguments = {"--check"};
  ServiceProcess check(tree, options);
  const auto end = check.waitForExit(kCheckWait);
  CheckRun run;
  if (end && !end->signaled) run.status = end->code;
  run.output = ReadFile(tree.root() / "console.txt");
  return run;
}

bool HasLine(const std::string& output, const std::string& start) {
  return output.rfind(start, 0) == 0 || output.find("\n" + start) != std::string::npos;
}

TEST(ServiceCheck, AllOkWithTheSimulatorsAndNothingWritten) {
  CheckSite site;
  ServiceTree tree;
  site.write(tree, site.good());
  const CheckRun run = RunCheck(tree);
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line : {"OK   relay: ", "OK   cloud handshake: ", "OK   billing Pubwin server: ",
                           "OK   command key prefix: set", "OK   marker service: not running",
                           "summary: "}) {
    EXPECT_TRUE(HasLine(run.output, line)) << line << "\n" << run.output;
  }
  EXPECT_EQ(run.output.find("abcdefghijk"), std::string::npos) << "the key prefix is a secret";
  // Reads only: no log, no journal, no marker.
  EXPECT_FALSE(std::filesystem::exists(tree.logDir()));
  EXPECT_FALSE(std::filesystem::exists(tree.journalDir()));
  EXPECT_FALSE(tree.instanceMarkerHeld());
}

TEST(ServiceCheck, EachBrokenSetupIsNamed) {
  CheckSite site;
  TempDir otherPkiDir;
  kqsim::TestPki otherPki;
  ASSERT_TRUE(kqsim::WriteTestPki(otherPkiDir.path(), {"127.0.0.1"}, &otherPki));
  kqsim::RelaySimulator stopped{kqsim::RelayOptions{}};
  ASSERT_TRUE(stopped.start());
  const std::string stoppedPort = std::to_string(stopped.port());
  stopped.stop();
  const testing_support::SilentListener heldPort;

  struct Case {
    const char* name;
    std::function<void(SiteFiles*)> breakIt;
    ServiceTree::SdkLibrary sdk;
    int status;
    const char* line;     // the start of a line of the report
    const char* also = "";  // what that line holds further on
  };
  const Case cases[] = {
      {"unknown key", [](SiteFiles* s) { s->extraSettings = "http-port = 1\n"; },
       ServiceTree::SdkLibrary::Beside, 1,
       "WARN config.toml chadapter.http-port: unknown key, not read (line 12), did you mean http_port?"},
      {"bad port", [](SiteFiles* s) { s->chargeConf = "[config]\nclass=3\naddr=127.0.0.1\nport=99999\n"; },
       ServiceTree::SdkLibrary::Beside, 2,
       "FAIL billing Pubwin server: 127.0.0.1:99999: port 99999 is not a port"},
      {"missing CA", [](SiteFiles* s) { s->caFile = ProgramPath("/nonexistent/ca.pem"); },
       ServiceTree::SdkLibrary::Beside, 2, "FAIL cloud ca_file: "},
      {"wrong CA", [&](SiteFiles* s) { s->caFile = ProgramPath(otherPki.caFile); },
       ServiceTree::SdkLibrary::Beside, 2,
       "FAIL cloud handshake: 127.0.0.1:", "certificate verification failed: "},
      {"relay down", [&](SiteFiles* s) { s->relayPort = stoppedPort; }, ServiceTree::SdkLibrary::Beside,
       2, "FAIL relay: 127.0.0.1:"},
      {"SDK library missing", [](SiteFiles* s) { s->chargeConf = "[config]\nclass=1\naddr=127.0.0.1\n"; },
       ServiceTree::SdkLibrary::Missing, 2, "FAIL billing SDK library: "},
      {"unreadable journal",
       [](SiteFiles* s) {
         s->prepare = [](const ServiceTree& tree) {
           std::filesystem::create_directories(tree.journalDir());
           WriteTextFile(tree.journalDir() / "kqchadapter.db", std::string(4096, 'x'));
         };
       },
       ServiceTree::SdkLibrary::Beside, 2, "FAIL journal: "},
      {"control port held by another program",
       [&](SiteFiles* s) { s->httpPort = heldPort.port(); }, ServiceTree::SdkLibrary::Beside, 2,
       "FAIL control port ", "held by another program"},
      {"no such class", [](SiteFiles* s) { s->chargeConf = "[config]\nclass=7\n"; },
       ServiceTree::SdkLibrary::Beside, 2,
       "FAIL billing: class 7 is no billing platform: the adapter stays down"},
      {"empty key prefix", [](SiteFiles* s) { s->keyPrefix = ""; }, ServiceTree::SdkLibrary::Beside, 2,
       "FAIL command key prefix: empty: every command would be refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteFiles setup = site.good();
    c.breakIt(&setup);
    ServiceTree tree(testing_support::ProgramFileName("kqchadapter64"), c.sdk);
    site.write(tree, setup);
    const CheckRun run = RunCheck(tree);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(HasLine(run.output, std::string(c.line))) << run.output;
    const auto at = run.output.find(c.line);
    if (at != std::string::npos) {
      const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
      EXPECT_NE(line.find(c.also), std::string::npos) << line;
    }
  }
}

TEST(ServiceCheck, PeersThatNeverAnswerFailWithinTheRunsLimit) {
  CheckSite site;
  testing_support::SilentListener cloud;
  testing_support::SilentListener pubwin;
  ASSERT_NE(cloud.port(), 0);
  SiteFiles setup = site.good();
  setup.cloudUrl = "https://127.0.0.1:" + std::to_string(cloud.port());
  setup.chargeConf = "[config]\nclass=3\naddr=127.0.0.1\nport=" + std::to_string(pubwin.port()) + "\n";
  ServiceTree tree;
  site.write(tree, setup);
  const auto start = std::chrono::steady_clock::now();
  const CheckRun run = RunCheck(tree);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_TRUE(HasLine(run.output, "FAIL cloud handshake: 127.0.0.1:")) << run.output;
  // A listener's queue accepts the connection: Pubwin's check is only a connect.
  EXPECT_TRUE(HasLine(run.output, "OK   billing Pubwin server: ")) << run.output;
  EXPECT_LT(took, TestsWindowsProgram() ? 30s : 20s);
}

TEST(ServiceCheck, TheDatabaseLoginUsesTheConfiguredDriverAndHidesThePassword) {
  SKIP_FOR_WINDOWS_PROGRAM("the tests' SQLite ODBC driver is a Linux library");
  CheckSite site;
  TempDir data;
  const std::filesystem::path database = data.path() / "billing.db";
  WriteTextFile(database, "");  // an empty file is an empty SQLite database
  struct Case {
    std::string driver;
    const char* line;
  } const cases[] = {
      {KQ_SQLITE3_ODBC, "OK   billing database: driver "},
      {"NoSuchOdbcDriver", "FAIL billing database: driver \"NoSuchOdbcDriver\" server \"localhost\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    SiteFiles setup = site.good();
    setup.extraSettings = "odbc_driver = '" + c.driver + "'\n";
    setup.chargeConf = "[config]\nclass=2\nmode=2\naddr=localhost\nuser=sa\npwd=Hq7-secret\ndatabase=" +
                       database.string() + "\n";
    ServiceTree tree;
    site.write(tree, setup);
    const CheckRun run = RunCheck(tree);
    EXPECT_TRUE(HasLine(run.output, c.line)) << run.output;
    EXPECT_EQ(run.output.find("Hq7-secret"), std::string::npos) << run.output;
    EXPECT_TRUE(HasLine(run.output, "OK   charge.conf pwd: set (file, line 6)")) << run.output;
  }
}

TEST(ServiceCheck, BesideTheRunningServiceChangesNothing) {
  CheckSite site;
  ServiceTree tree;
  site.write(tree, site.good());
  ServiceProcess service(tree);
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  const CheckRun run = RunCheck(tree);
  EXPECT_TRUE(HasLine(run.output, "OK   marker service: running")) << run.output;
  EXPECT_TRUE(HasLine(run.output, "OK   control port " + std::to_string(tree.httpPort()) +
                                      ": held by the running service, /status answers 200"))
      << run.output;
  EXPECT_TRUE(service.running());
  EXPECT_FALSE(Contains(tree.logEntries(), kDuplicate));
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(20s), ProcessEnd::Exited(0));
}

}  // namespace
