// Linux side of the launcher test harness.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "tests/support/argv_pointers.h"
#include "tests/support/launcher_harness.h"
#include "tests/support/wait.h"

// Starts the launcher and other programs as child processes inside the temporary tree, and finds
// voice programs that the test did not start itself. Each start goes through Spawn, which takes a
// ready-made environment and returns a PosixProcess that owns the child until it is reaped. Voice
// programs are found by scanning /proc for their executable's file name, because the test holds no
// pid for them. Counting and killing share that scan.
extern char** environ;

namespace launcher_test {
namespace {

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(pid_t pid) : mPid(pid) {}
  ~PosixProcess() override { kill(); }
  PosixProcess(const PosixProcess&) = delete;
  PosixProcess& operator=(const PosixProcess&) = delete;

  std::optional<int> waitExit(std::chrono::milliseconds timeout) override {
    testing_support::WaitUntil([this] { return collect(WNOHANG); }, timeout);
    return mExitCode;
  }

  void kill() override {
    // After the child is reaped the kernel may give its pid to another process, so no signal may
    // be sent. This also makes a second kill, or the destructor after one, harmless.
    if (mExitCode) return;
    ::kill(mPid, SIGKILL);
    // Waits without WNOHANG so that no zombie is left; the code becomes 137 (128 + 9) unless the
    // child had already ended by itself.
    collect(0);
  }

 private:
  bool collect(int options) {
    // A child can be reaped only once, so later calls rely on the stored code.
    if (mExitCode) return true;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs; the exit code then stays empty.
    if (waitpid(mPid, &status, options) != mPid) return false;
    mExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  pid_t mPid;
  std::optional<int> mExitCode;
};

// The test's environment with the launcher's own lock folder (its runtime
// folder, or without one a folder in its home) and search path.
std::vector<std::string> LauncherEnvironment(const std::filesystem::path& root,
                                             bool runtimeDir = true) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Inherited entries are dropped, not just followed by new ones, since a lookup usually takes
    // the first match. The compared lengths include the equals sign, so PATH= does not match a
    // longer name such as PATHS=.
    if (std::strncmp(*entry, "XDG_RUNTIME_DIR=", 16) == 0) continue;
    if (std::strncmp(*entry, "TMPDIR=", 7) == 0) continue;
    if (std::strncmp(*entry, "HOME=", 5) == 0) continue;
    if (std::strncmp(*entry, "PATH=", 5) == 0) continue;
    variables.push_back(*entry);
  }
  if (runtimeDir) variables.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  variables.push_back("TMPDIR=" + (root / "tmp").string());
  variables.push_back("HOME=" + (root / "home").string());
  variables.push_back("PATH=" + (root / "path").string());
  return variables;
}

std::unique_ptr<Process> Spawn(std::string program, const std::filesystem::path& folder,
                               std::vector<std::string> environment) {
  std::vector<std::string> arguments{program};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  // Both pointer lists are temporaries that live until the call returns, and they point into this
  // function's own copies of the strings.
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                testing_support::ArgvPointers(arguments).data(),
                                testing_support::ArgvPointers(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << program << ": " << std::strerror(error);
  // The error is returned, not put in errno. No PosixProcess may be made here: killing pid 0 would
  // signal the test's own process group.
  if (error != 0) return NotStarted();
  return std::make_unique<PosixProcess>(pid);
}

std::vector<pid_t> FindProcesses(const std::string& fileName) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    // readlink adds no terminating null, so the length bounds the text. It fails for entries that
    // are not processes and for zombies, so an ended but unreaped program is not counted.
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    if (std::filesystem::path(std::string(target, length)).filename() == fileName) {
      found.push_back(std::atoi(entry->d_name));
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

const char kProgramSuffix[] = "";

std::filesystem::path VoiceTestBinary() { return KQ_VOICE_TEST_BINARY; }

std::unique_ptr<Process> InstallTree::startLauncher(
    const std::filesystem::path& workingFolder) const {
  return Spawn(KQ_LAUNCHER_BINARY, workingFolder, LauncherEnvironment(mRoot));
}

std::unique_ptr<Process> InstallTree::startLauncherWithoutRuntimeDir(
    const std::filesystem::path& workingFolder) const {
  std::filesystem::create_directories(tmpFolder());
  std::filesystem::create_directories(homeFolder());
  return Spawn(KQ_LAUNCHER_BINARY, workingFolder, LauncherEnvironment(mRoot, false));
}

std::filesystem::path InstallTree::lockFolderWithoutRuntimeDir() const {
  return homeFolder() / ".cache" / "kqvoice64";
}

std::filesystem::path InstallTree::earlierLockFolderInTmp() const {
  return tmpFolder() / ("kqvoice64-" + std::to_string(getuid()) + ".d");
}

bool GiveToAnotherUser(const std::filesystem::path& path) {
  constexpr uid_t kNobody = 65534;
  // Changes a symbolic link itself, not its target.
  return lchown(path.c_str(), kNobody, kNobody) == 0;
}

bool MakeFifo(const std::filesystem::path& path) { return mkfifo(path.c_str(), 0600) == 0; }

std::unique_ptr<Process> InstallTree::startProgram(const std::filesystem::path& program) const {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  return Spawn(program.string(), mRoot, environment);
}

std::string InstallTree::addElevation(std::optional<int> exitCode) const {
  static int count = 0;
  const auto path = mRoot / ("elevate-" + std::to_string(++count));
  // The loop without a list walks the script's arguments and leaves the last one in program; exec
  // then keeps the same pid.
  const std::string outcome =
      exitCode ? "exit " + std::to_string(*exitCode) : "for program; do :; done; exec \"$program\"";
  writeFile(path, "#!/bin/sh\necho \"$@\" >> '" + (mRoot / "elevation.log").string() + "'\n" +
                      outcome + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

int InstallTree::countProcesses(const std::string& fileName) const {
  return static_cast<int>(FindProcesses(fileName).size());
}

void InstallTree::killVoicePrograms() const {
  for (const auto& name : mVoiceNames) {
    for (pid_t pid : FindProcesses(name)) ::kill(pid, SIGKILL);
  }
}

}  // namespace launcher_test
