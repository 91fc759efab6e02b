// Linux platform of the launcher. The launcher shares nothing with the
// service, so it uses the system's headers directly instead of platform/.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "launcher/launcher.h"

extern char** environ;

namespace launcher {
namespace {

constexpr char kLockName[] = "kqvoice64_single_instance";
// Longest name the kernel keeps in /proc/PID/comm.
constexpr std::size_t kCommLength = 15;
constexpr auto kStartPoll = std::chrono::milliseconds(50);

class LockFile final : public InstanceClaim {
 public:
  explicit LockFile(int fd) : mFd(fd) {}
  ~LockFile() override { close(mFd); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  int mFd;
};

// The user's home: $HOME, else the account's entry. Empty when neither
// gives an absolute path.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') {
    const passwd* account = getpwuid(getuid());
    home = account != nullptr ? account->pw_dir : nullptr;
  }
  return home != nullptr && *home == '/' ? home : "";
}

// Makes folder and the parents it lacks, each owner-only. False when one
// cannot be made.
bool MakeFolders(const std::string& folder) {
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) return true;
  }
}

// Our own folder under the home, where no other user may make a name: made
// owner-only and used only while it is a real folder (not a symlink) of our
// user that nobody else may enter, else anyone could make or hold our lock.
// Opened without following a symlink, so the folder checked is the folder
// used. -1 when it is not ours alone or cannot be made.
int OpenPrivateFolder() {
  const std::string home = HomeFolder();
  if (home.empty()) return -1;
  const std::string folder = home + "/.cache/kqvoice64";
  if (!MakeFolders(folder)) return -1;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The folder of the lock: the login's runtime folder (the session made it
// ours alone), else our own folder under the home. -1 on failure.
int OpenLockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return OpenPrivateFolder();
  return open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool IsRegularFile(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string ReadFirstLine(const std::string& path) {
  std::string line;
  if (FILE* file = std::fopen(path.c_str(), "re")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, file) != nullptr) line = buffer;
    std::fclose(file);
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The file name of a process's executable; nothing when it has none (zombie,
// kernel thread, ended) or it may not be read (another user's process).
std::optional<std::string> ExecutableName(const std::string& proc, int* error) {
  char target[PATH_MAX];
  const ssize_t length = readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  *error = errno;
  if (length < 0) return std::nullopt;
  std::string name = BaseName(std::string(target, length));
  // A replaced program file keeps running under its old name.
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() &&
      name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
    name.resize(name.size() - deleted.size());
  }
  return name;
}

// The executable's file name, else the comm name, which the kernel cuts to
// 15 characters: it also names a script run by its interpreter and a process
// of another user, such as the elevated voice program, whose executable may
// not be read. Zombies and kernel threads never match.
bool ProcessMatches(const std::string& pid, const std::string& wanted) {
  const std::string proc = "/proc/" + pid;
  int error = 0;
  const auto name = ExecutableName(proc, &error);
  if (name && SameName(*name, wanted)) return true;
  if (!name && error != EACCES && error != EPERM) return false;
  return SameName(ReadFirstLine(proc + "/comm"), wanted.substr(0, kCommLength));
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// As the shell resolves a bare file name: the working folder first, then
// the search path. Empty when it is found nowhere.
std::string ResolveProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.front() == '/') return IsExecutableFile(name) ? name : "";
  const std::string local = CurrentDirectory() + "/" + name;
  if (IsExecutableFile(local)) return local;
  if (name.find('/') != std::string::npos) return "";
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

// The elevation command's words (no shell: nothing in them is interpreted),
// then the program.
std::vector<std::string> CommandLine(const std::string& elevation, const std::string& program) {
  std::vector<std::string> words;
  std::istringstream input(elevation);
  for (std::string word; input >> word;) words.push_back(word);
  words.push_back(program);
  return words;
}

// Detached in its own session with all three standard streams on /dev/null.
// 0 when the command cannot be executed.
pid_t SpawnDetached(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The elevation command asks the user and then runs the program (as pkexec
// does, in its own process). It has succeeded once the program runs or the
// command ends well; it has failed when it ends otherwise (refused, not
// authorised). Waits as long as the user takes to answer.
bool ElevationSucceeded(pid_t pid, const std::string& program) {
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (IsProcessRunning(program)) return true;
    std::this_thread::sleep_for(kStartPoll);
  }
}

}  // namespace

ClaimResult ClaimSingleInstance() {
  using Outcome = ClaimResult::Outcome;
  const int folder = OpenLockFolder();
  if (folder < 0) return {Outcome::Failed, nullptr};
  // Close-on-exec, or the voice program would inherit the lock and keep it
  // after the launcher ends. Whatever else has the name (a symlink, a FIFO
  // that would hold the open) is not used.
  const int fd = openat(folder, kLockName,
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  close(folder);
  if (fd < 0) return {Outcome::Failed, nullptr};
  if (!IsRegularFile(fd)) {
    close(fd);
    return {Outcome::Failed, nullptr};
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    return {held ? Outcome::HeldElsewhere : Outcome::Failed, nullptr};
  }
  return {Outcome::Claimed, std::make_unique<LockFile>(fd)};
}

LauncherSettings DefaultSettings() { return LauncherSettings{"kqvoice", "pkexec"}; }

bool IsProcessRunning(const std::string& fileName) {
  if (fileName.empty()) return false;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if ((found = ProcessMatches(pid, fileName))) break;
  }
  closedir(proc);
  return found;
}

bool StartVoiceProgram(const LauncherSettings& settings) {
  const std::string program = ResolveProgram(settings.voiceProgram);
  if (program.empty()) return false;
  const auto command = CommandLine(settings.elevation, program);
  const pid_t pid = SpawnDetached(command);
  if (pid == 0) return false;
  const bool direct = command.size() == 1;
  return direct || ElevationSucceeded(pid, settings.voiceProgram);
}

void StayResident() {
  for (;;) {
    // The started program is our child: collect it once it ends.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace launcher
