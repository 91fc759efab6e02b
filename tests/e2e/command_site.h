// The real service program with every outside party it meets on a command's
// road: the relay simulator (sends encrypted commands, receives the
// replies), the billing server simulator behind the SDK stand-in, and the
// cloud simulator on a certificate of its own test CA. Used by the command
// end-to-end tests and the command benchmark.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/billing/billing_simulator.h"
#include "sim/cloud/cloud_simulator.h"
#include "sim/cloud/test_ca.h"
#include "sim/relay/relay_simulator.h"
#include "sdk/extend_sdk.h"
#include "tests/support/loopback_address.h"
#include "tests/support/marker_probe.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace testing_support {

inline constexpr char kSiteKeyPrefix[] = "KQ-e2e-0123";

// The billing server's seed of a site with one computer, PC-01 at
// 10.9.0.1, whose member card has credit for every top-up a test sends.
inline constexpr char kOneMemberSeed[] = R"({
  "computers": [{"pcName": "PC-01", "ip": "10.9.0.1", "cardNum": "880001"}],
  "members": [{"cardNum": "880001", "balance": 100000, "award": 0}]
})";

// A command as the relay sends it for computer PC-0<pc> at 10.9.0.<pc>,
// the seeds' naming of the site's computers.
inline kqsim::RelayCommand SiteCommand(const std::string& event, const std::string& sn, int pc,
                                       std::uint32_t som,
                                       std::optional<std::uint32_t> reward = std::nullopt) {
  kqsim::RelayCommand command;
  command.event = event;
  command.sn = sn;
  command.ip = "10.9.0." + std::to_string(pc);
  command.host = "PC-0" + std::to_string(pc);
  command.som = som;
  command.reward = reward;
  return command;
}

// A top-up of som for PC-01 of kOneMemberSeed.
inline kqsim::RelayCommand SiteTopUp(const std::string& sn, std::uint32_t som) {
  return SiteCommand("cwfzc", sn, 1, som);
}

// The journal's order table, for a journal that a test prepares before the
// start with rows or triggers of its own.
inline constexpr char kOrderTableSql[] =
    "create table tOrder(sn text not null primary key, cmd text not null default '', "
    "host text not null default '', addr text not null default '', som integer not null default 0, "
    "card text not null default '', state integer not null default 0, "
    "info text not null default '', ctime integer not null default 0, "
    "utime integer not null default 0, award integer not null default 0);";

// One row of tOrder as the tests compare it.
struct JournalRow {
  std::string sn;
  int state = 0;
  std::string info;
  std::string card;
  std::int64_t award = 0;
  bool operator==(const JournalRow& other) const {
    return sn == other.sn && state == other.state && info == other.info && card == other.card &&
           award == other.award;
  }
};

inline std::ostream& operator<<(std::ostream& out, const JournalRow& row) {
  return out << "{" << row.sn << ", state " << row.state << ", info " << row.info << ", card "
             << row.card << ", award " << row.award << "}";
}

// Runs SQL on a database file; false with the reason in *why.
inline bool RunSql(const std::filesystem::path& file, const std::string& sql, std::string* why) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
  char* error = nullptr;
  ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  if (!ok && why) *why = error ? error : sqlite3_errmsg(db);
  sqlite3_free(error);
  sqlite3_close(db);
  return ok;
}

// Every row of tOrder in a journal file, by sn.
inline std::vector<JournalRow> ReadJournal(const std::filesystem::path& file) {
  std::vector<JournalRow> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "select sn, state, info, card, award from tOrder order by sn", -1,
                         &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      auto text = [&](int column) {
        const auto* value = sqlite3_column_text(statement, column);
        return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
      };
      rows.push_back({text(0), sqlite3_column_int(statement, 1), text(2), text(3),
                      sqlite3_column_int64(statement, 4)});
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

class CommandSite {
 public:
  // The billing server listens on a loopback address of this site's own, as
  // the SDK's port is fixed. With a basePort, the relay and the cloud listen
  // there too, on basePort and the one after: ports below the range the
  // system hands to outgoing connections, so that they can stop and start
  // again on their port (a connection attempt to a free port of that range
  // can take the port itself).
  explicit CommandSite(std::uint16_t basePort = 0)
      : mBillingAddress(FreeLoopbackAddress(
            basePort != 0 ? std::vector<std::uint16_t>{kExtendServerPort, basePort,
                                                       static_cast<std::uint16_t>(basePort + 1)}
                          : std::vector<std::uint16_t>{kExtendServerPort})),
        mPartyAddress(basePort != 0 ? mBillingAddress : "127.0.0.1"),
        mBasePort(basePort) {}
  ~CommandSite() { stopService(); }

  // Observers of the simulators, called on their own threads; set before start.
  std::function<void(const std::string&)> onRelayMessage;  // every text the relay receives
  std::function<void()> onRelayOpen;                        // every link that opens
  std::function<void(const kqsim::BillingRequestRecord&, const std::string& outcome)>
      onBillingRequest;
  std::function<void(const kqsim::CloudRequestRecord&, int status)> onCloudRequest;

  // The prefix the relay seals commands with and the service is configured
  // with (empty: none set); before start.
  void setKeyPrefix(std::string prefix) { mKeyPrefix = std::move(prefix); }
  // More lines for the [chadapter] table ("reconfirm_minutes = 1"); before start.
  void addSettingLines(const std::string& lines) { mExtraSettings += lines + "\n"; }

  // Starts the simulators and the service, then waits until the link is up,
  // the SDK is connected and the first charge-config fetch was answered.
  // journalSql, when given, prepares the journal file before the start.
  bool start(const std::string& seed, std::string* why, const std::string& journalSql = "") {
    return prepare(seed, why, journalSql) && startService(why);
  }

  // Starts the simulators and writes the tree's configuration, for a
  // service that is then started some other way (awaitStartedElsewhere).
  bool prepare(const std::string& seed, std::string* why, const std::string& journalSql = "") {
    if (!kqsim::WriteTestPki(mCerts.path(), {mPartyAddress}, &mPki, why)) return false;
    kqsim::CloudOptions cloud;
    cloud.address = mPartyAddress;
    if (mBasePort != 0) cloud.port = static_cast<std::uint16_t>(mBasePort + 1);
    cloud.certFile = mPki.certFile.string();
    cloud.keyFile = mPki.keyFile.string();
    cloud.onRequest = onCloudRequest;
    mCloud = std::make_unique<kqsim::CloudSimulator>(cloud);
    kqsim::BillingOptions billing;
    billing.address = mBillingAddress;
    billing.observer.onRequest = onBillingRequest;
    mBilling = std::make_unique<kqsim::BillingSimulator>(billing);
    kqsim::RelayOptions relay;
    relay.keyPrefix = mKeyPrefix;
    relay.address = mPartyAddress;
    relay.port = mBasePort;
    relay.observer.onMessage = onRelayMessage;
    if (onRelayOpen) relay.observer.onOpen = [this](const kqsim::RelayConnectionInfo&) { onRelayOpen(); };
    mRelay = std::make_unique<kqsim::RelaySimulator>(relay);
    if (!mCloud->start(why) || !mBilling->seed(seed, why) || !mBilling->start(why) ||
        !mRelay->start(why)) {
      return false;
    }
    std::filesystem::create_directories(mTree.journalDir());
    if (!journalSql.empty() && !RunSql(mTree.journalDir() / "kqchadapter.db", journalSql, why)) {
      return false;
    }
    writeConfiguration();
    return true;
  }

  // Waits until a service that was started some other way after prepare
  // (by the service manager) is ready, as startService does; its log is
  // read from logDir (default: the tree's).
  bool awaitStartedElsewhere(std::string* why, const std::filesystem::path& logDir = {}) {
    mElsewhereLogDir = logDir.empty() ? mTree.logDir() : logDir;
    return waitUntilReady(0, 0, why, [this] { return describeElsewhere(); });
  }

  // The configuration of the tree, also written into another installation
  // root (one an installer made).
  void writeConfigurationInto(const std::filesystem::path& root) {
    WriteTextFile(root / "config" / "config.toml", ReadFile(mTree.configFile()));
    WriteTextFile(root / "config" / "charge.conf", ReadFile(mTree.root() / "config" / "charge.conf"));
  }

  // Starts the service program (again) and waits until it is ready.
  bool startService(std::string* why) {
    const std::size_t links = mRelay->connectionCount();
    const std::size_t fetches = answeredFetches();
    launchService();
    return waitUntilReady(links, fetches, why, [this] { return mService->describe(); });
  }
  // Starts the service program (again) without waiting for anything.
  void launchService() { mService = std::make_unique<ServiceProcess>(mTree); }

  // SIGKILL, as a power cut or a crash ends the program: nothing is saved.
  bool killService() {
    if (!mService) return false;
    mService->signal(SIGKILL);
    const auto end = mService->waitForExit(std::chrono::seconds(10));
    mService.reset();
    return end && *end == ProcessEnd::Killed(SIGKILL);
  }

  // SIGTERM and the clean exit that saves the journal.
  bool stopService() {
    if (!mService) return true;
    mService->signal(SIGTERM);
    const auto end = mService->waitForExit(std::chrono::seconds(20));
    mService.reset();
    return end && *end == ProcessEnd::Exited(0);
  }

  // The billing server's address (with a basePort, the relay's and the cloud's).
  const std::string& address() const { return mBillingAddress; }
  std::filesystem::path caFile() const { return mPki.caFile; }
  std::filesystem::path journalFile() const { return mTree.journalDir() / "kqchadapter.db"; }
  std::filesystem::path backupFile() const { return mTree.journalDir() / "kqchadapter.backup"; }
  std::filesystem::path sdkMarker() const { return mTree.runtimeDir() / "ChargeConn"; }
  bool sdkUp() const { return mTree.connectionMarkerUp(); }

  kqsim::RelaySimulator& relay() { return *mRelay; }
  kqsim::BillingSimulator& billing() { return *mBilling; }
  kqsim::CloudSimulator& cloud() { return *mCloud; }
  ServiceTree& tree() { return mTree; }
  ServiceProcess& service() { return *mService; }
  int servicePid() const { return mService ? mService->pid() : -1; }

 private:
  void writeConfiguration() {
    mTree.writeConfigWithSettings(
        "[config]\nip = \"" + mPartyAddress + "\"\n[kqserver]\ntransport = " +
            std::to_string(mRelay->port()) + "\n",
        "cloud_url = \"https://" + mPartyAddress + ":" + std::to_string(mCloud->port()) +
            "\"\nca_file = '" +
            ProgramPath(mPki.caFile) + "'\ncommand_key_prefix = \"" + mKeyPrefix + "\"\n" +
            mExtraSettings);
    WriteTextFile(mTree.root() / "config" / "charge.conf",
                  "[config]\nclass=1\naddr=" + mBillingAddress + "\n");
  }

  // Ready: a new link is up (its token comes first on it), the SDK is
  // connected and the charge-config fetch of this start was answered, so
  // that its settings hold for the commands that follow.
  bool waitUntilReady(std::size_t linksBefore, std::size_t fetchesBefore, std::string* why,
                      const std::function<std::string()>& describe) {
    using namespace std::chrono_literals;
    if (!mRelay->waitForConnectionCount(linksBefore + 1, 10s)) {
      *why = "no link: " + describe();
      return false;
    }
    if (!WaitUntil([this] { return sdkUp(); }, 15s)) {
      *why = "no SDK connection: " + describe();
      return false;
    }
    // The log grows long in a fault run: read it at a gentle pace.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (answeredFetches() <= fetchesBefore) {
      if (std::chrono::steady_clock::now() > deadline) {
        *why = "no charge-config fetch: " + describe();
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::size_t answeredFetches() const {
    std::size_t count = 0;
    const auto entries =
        mElsewhereLogDir.empty() ? mTree.logEntries() : ReadLogEntries(mElsewhereLogDir);
    for (const auto& entry : entries) {
      count += entry.find("request charge config interface response") != std::string::npos;
    }
    return count;
  }

  std::string describeElsewhere() const {
    std::string text = "log of the service started elsewhere:\n";
    for (const auto& entry : ReadLogEntries(mElsewhereLogDir)) text += "  " + entry + "\n";
    return text;
  }

  std::string mBillingAddress;
  std::string mPartyAddress;  // of the relay and the cloud
  std::uint16_t mBasePort;
  std::string mKeyPrefix = kSiteKeyPrefix;
  std::string mExtraSettings;
  TempDir mCerts;
  kqsim::TestPki mPki;
  std::unique_ptr<kqsim::CloudSimulator> mCloud;
  std::unique_ptr<kqsim::BillingSimulator> mBilling;
  std::unique_ptr<kqsim::RelaySimulator> mRelay;
  ServiceTree mTree;
  std::unique_ptr<ServiceProcess> mService;
  std::filesystem::path mElsewhereLogDir;  // set by awaitStartedElsewhere
};

}  // namespace testing_support
