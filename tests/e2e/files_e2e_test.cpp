// The real service program against other local users: names planted where
// its markers go, and the rights of the files it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "sim/pubwin/pubwin_simulator.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/marker_probe.h"
#include "tests/support/service_process.h"

namespace {

using namespace e2e_test;

// A root service once wrote its process id through a symlink that another
// user had put in place of the instance marker.
TEST(PlantedMarker, SymlinkAsTheInstanceMarkerFailsTheStartAndItsTargetStays) {
  SKIP_FOR_WINDOWS_PROGRAM("its instance marker is a named section, not a file");
  ServiceTree tree;
  tree.writeConfig("");
  const auto target = tree.root() / "precious";
  WriteTextFile(target, "precious");
  std::filesystem::create_symlink(target, tree.markerFile());

  ServiceProcess service(tree);
  const auto end = service.waitForExit();
  ASSERT_TRUE(end) << "still running\n" << service.describe();
  EXPECT_EQ(*end, ProcessEnd::Exited(255)) << service.describe();
  const auto entries = tree.logEntries();
  EXPECT_TRUE(Contains(entries, "[Error] kqchadapter instance marker " +
                                    tree.markerFile().string() + " is not a regular file, refused."))
      << service.describe();
  EXPECT_FALSE(Contains(entries, kDuplicate)) << service.describe();
  EXPECT_TRUE(Contains(entries, kStop)) << service.describe();
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(tree.markerFile()));
  EXPECT_FALSE(std::filesystem::exists(tree.journalDir())) << "the manager was started";
}

// A FIFO named ChargeConn once held the start for good: opening it waited
// for a writer.
TEST(PlantedMarker, FifoAsTheConnectionMarkerIsRefusedAndTheServiceRuns) {
  SKIP_FOR_WINDOWS_PROGRAM("its connection marker is a named event, not a file");
  kqsim::PubwinOptions pubwinOptions;
  pubwinOptions.port = 0;
  kqsim::PubwinSimulator pubwin(pubwinOptions);
  ASSERT_TRUE(pubwin.start());
  ServiceTree tree;
  tree.writeConfig("");
  WriteTextFile(tree.root() / "config" / "charge.conf",
                "[config]\nclass=3\naddr=127.0.0.1\nport=" + std::to_string(pubwin.port()) + "\n");
  const auto marker = tree.runtimeDir() / "ChargeConn";
  ASSERT_TRUE(testing_support::MakeFifo(marker));

  ServiceProcess service(tree);
  EXPECT_TRUE(service.waitForLogEntry("[Error] charge adapter connection marker " + marker.string() +
                                      " is not a regular file, refused."))
      << service.describe();
  EXPECT_TRUE(service.waitUntilServing()) << service.describe();
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(10s), ProcessEnd::Exited(0)) << service.describe();
  EXPECT_TRUE(std::filesystem::is_fifo(marker));
}

unsigned Mode(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777;
}

// Nothing for the group to write, nothing at all for others.
void ExpectPrivate(const std::filesystem::path& path) {
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  const unsigned allowed = std::filesystem::is_directory(path) ? 0750 : 0640;
  EXPECT_EQ(Mode(path) & ~allowed, 0u) << path << " has mode 0" << std::oct << Mode(path);
}

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry);
  return files;
}

// The journal held member card numbers readable by every user. Under umask
// 0 each file would otherwise be made readable and writable by everyone.
TEST(PrivateFiles, JournalLogsAndCrashReportsAreMadePrivateWhateverTheUmask) {
  SKIP_FOR_WINDOWS_PROGRAM("file modes and the umask are Linux matters");
  ServiceTree tree;
  tree.writeConfig("");
  ServiceProcess::Options options;
  options.umask = 0;
  {
    ServiceProcess service(tree, options);
    ASSERT_TRUE(service.waitUntilServing()) << service.describe();
    // While it runs the journal has its WAL and shared-memory files.
    const auto db = tree.journalDir() / "kqchadapter.db";
    for (const char* side : {"", "-wal", "-shm"}) {
      ExpectPrivate(std::filesystem::path(db).concat(side));
    }
    service.signal(SIGTERM);
    ASSERT_EQ(service.waitForExit(10s), ProcessEnd::Exited(0)) << service.describe();
  }
  ServiceProcess crashing(tree, options);
  ASSERT_TRUE(crashing.waitUntilServing()) << crashing.describe();
  crashing.signal(SIGSEGV);
  ASSERT_EQ(crashing.waitForExit(10s), ProcessEnd::Killed(SIGSEGV)) << crashing.describe();

  for (const auto& folder : {tree.journalDir(), tree.logDir(), tree.dumpDir()}) {
    ExpectPrivate(folder);
    for (const auto& file : FilesIn(folder)) ExpectPrivate(file);
  }
  ExpectPrivate(tree.journalDir() / "kqchadapter.backup");
  EXPECT_FALSE(FilesIn(tree.dumpDir()).empty());
}

// Files and folders an earlier version left readable for everyone are
// narrowed at the next start.
TEST(PrivateFiles, EarlierWiderFilesAreNarrowedAtTheNextStart) {
  SKIP_FOR_WINDOWS_PROGRAM("file modes are Linux matters");
  ServiceTree tree;
  tree.writeConfig("");
  {
    ServiceProcess service(tree);
    ASSERT_TRUE(service.waitUntilServing()) << service.describe();
    service.signal(SIGTERM);
    ASSERT_EQ(service.waitForExit(10s), ProcessEnd::Exited(0)) << service.describe();
  }
  std::filesystem::create_directories(tree.dumpDir());
  const auto opened = std::filesystem::perms(0755);
  const auto openFile = std::filesystem::perms(0644);
  for (const auto& folder : {tree.journalDir(), tree.logDir(), tree.dumpDir()}) {
    std::filesystem::permissions(folder, opened);
  }
  std::filesystem::permissions(tree.journalDir() / "kqchadapter.db", openFile);
  for (const auto& file : FilesIn(tree.logDir())) std::filesystem::permissions(file, openFile);

  ServiceProcess service(tree);
  ASSERT_TRUE(service.waitUntilServing()) << service.describe();
  for (const auto& folder : {tree.journalDir(), tree.logDir(), tree.dumpDir()}) {
    ExpectPrivate(folder);
  }
  ExpectPrivate(tree.journalDir() / "kqchadapter.db");
  for (const auto& file : FilesIn(tree.logDir())) ExpectPrivate(file);
}

}  // namespace
