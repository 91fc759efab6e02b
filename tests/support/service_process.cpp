#include "tests/support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/argv_pointers.h"
#include "tests/support/marker_probe.h"

extern char** environ;

namespace testing_support {

namespace {

constexpr char kMarkerName[] = "KQ{8C0A3D47-CD33-4316-8A22-A9071F171EDD}";
constexpr char kConnectionMarkerName[] = "ChargeConn";
constexpr char kHomeVariable[] = "KQCHADAPTER_HOME";
constexpr std::chrono::milliseconds kPollPeriod{20};

// "hh:mm:ss [Level] message" without the time; other lines stay whole so
// that a broken layout shows in the comparison.
std::string WithoutTimeOfDay(const std::string& line) {
  auto digit = [&line](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  if (line.size() > 9 && digit(0) && digit(1) && line[2] == ':' && digit(3) && digit(4) &&
      line[5] == ':' && digit(6) && digit(7) && line[8] == ' ') {
    return line.substr(9);
  }
  return line;
}

// The parent's environment without KQCHADAPTER_HOME, then the extra
// "NAME=value" entries (replacing their namesakes) and the home when given.
std::vector<std::string> ChildEnvironment(const std::optional<std::filesystem::path>& home,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> ours = extra;
  if (home) ours.push_back(std::string(kHomeVariable) + "=" + home->string());
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name = nameOf(*entry);
    const bool replaced = name == kHomeVariable ||
                          std::any_of(ours.begin(), ours.end(), [&](const std::string& variable) {
                            return nameOf(variable) == name;
                          });
    if (!replaced) variables.emplace_back(*entry);
  }
  variables.insert(variables.end(), ours.begin(), ours.end());
  return variables;
}

// A TCP port that nothing listens on now; the service binds all addresses.
bool CanBind(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// A port below the system's range for outgoing connections (32768 up), so
// that no client's connection takes it between this check and the service's
// bind, and above the fixed ports the tests use; picked at random so that
// test programs running side by side rarely meet.
int FreeTcpPort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(24000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    if (CanBind(port)) return port;
  }
  throw std::runtime_error("no free port between 24000 and 32000");
}

// True when a server on the loopback port answers a plain request at all.
// A listening socket alone accepts connections before the server loop runs;
// an answer shows that the loop runs.
bool AnswersOnLoopback(int port) {
  UniqueFd socketFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socketFd.get() < 0) return false;
  const timeval wait{0, 200000};
  setsockopt(socketFd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  constexpr char kRequest[] = "GET / HTTP/1.0\r\n\r\n";
  if (send(socketFd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) return false;
  char answer[16];
  return recv(socketFd.get(), answer, sizeof answer, 0) > 0;
}

void SetCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The "State:" line of a running process, which tells a stopped one.
std::string ProcessState(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "State:") == 0) return "program " + line;
  }
  return "program state unknown";
}

bool IsJob(ServiceProcess::Input input) {
  return input == ServiceProcess::Input::ForegroundJob ||
         input == ServiceProcess::Input::BackgroundJob;
}

struct ChildSetup {
  pid_t parent;
  ServiceProcess::Input input;
  int in;
  int out;
  int pidPipe;  // a job's shell reports the program's pid here
  int umask;    // set in the program; -1 keeps the test's
  const char* folder;
  const char* program;
  char** argv;
  char** envp;
};

// Everything below runs in forked children: only async-signal-safe calls.

[[noreturn]] void ExecService(const ChildSetup& setup) {
  // A shell ignores the job-control signals; its jobs must not inherit that.
  for (int number : {SIGTTOU, SIGTTIN, SIGTSTP, SIGUSR1}) signal(number, SIG_DFL);
  // Some tests crash the program on purpose: no core files for those.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setup.umask >= 0) ::umask(static_cast<mode_t>(setup.umask));
  if (dup2(setup.in, STDIN_FILENO) < 0 || dup2(setup.out, STDOUT_FILENO) < 0 ||
      dup2(setup.out, STDERR_FILENO) < 0 || chdir(setup.folder) != 0) {
    _exit(127);
  }
  // Nothing else of the test process goes along: a simulator's listening
  // socket held by the program would outlive the simulator's stop.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) _exit(127);
  execve(setup.program, setup.argv, setup.envp);
  _exit(127);
}

void TakeTerminal(const ChildSetup& setup) {
  setsid();
  ioctl(setup.in, TIOCSCTTY, 0);
}

volatile sig_atomic_t g_backgroundRequested = 0;

void OnBackgroundRequest(int) { g_backgroundRequested = 1; }

// Passes the job's end on as our own, so the test can wait for the shell.
[[noreturn]] void EndLike(int status) {
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    kill(getpid(), WTERMSIG(status));
    _exit(128 + WTERMSIG(status));
  }
  _exit(WEXITSTATUS(status));
}

// A stand-in for an interactive shell: leads the terminal's session, runs
// the program as a job in a process group of its own and, on SIGUSR1, takes
// the terminal back from it.
[[noreturn]] void RunJobShell(const ChildSetup& setup) {
  const bool foreground = setup.input == ServiceProcess::Input::ForegroundJob;
  TakeTerminal(setup);
  if (chdir(setup.folder) != 0) _exit(126);
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTSTP, SIG_IGN);
  signal(SIGUSR1, OnBackgroundRequest);
  const pid_t job = fork();
  if (job < 0) _exit(126);
  if (job == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    if (foreground) tcsetpgrp(setup.in, getpid());
    ExecService(setup);
  }
  // Both sides set the group and the foreground, whichever runs first.
  setpgid(job, job);
  if (foreground) tcsetpgrp(setup.in, job);
  if (write(setup.pidPipe, &job, sizeof job) != sizeof job) _exit(126);
  int status = 0;
  pid_t done;
  while ((done = waitpid(job, &status, WNOHANG)) == 0 || (done < 0 && errno == EINTR)) {
    if (g_backgroundRequested != 0) {
      g_backgroundRequested = 0;
      tcsetpgrp(setup.in, getpgrp());
    }
    const timespec pause{0, 5000000};
    nanosleep(&pause, nullptr);
  }
  if (done != job) _exit(126);
  EndLike(status);
}

[[noreturn]] void RunChild(const ChildSetup& setup) {
  // A test run that dies must not leave a service behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != setup.parent) _exit(126);
  switch (setup.input) {
    case ServiceProcess::Input::Null:
      ExecService(setup);
    case ServiceProcess::Input::Terminal:
      TakeTerminal(setup);
      ExecService(setup);
    case ServiceProcess::Input::ForegroundJob:
    case ServiceProcess::Input::BackgroundJob:
      RunJobShell(setup);
  }
  _exit(126);
}

// The SDK library's file, ours or the vendor's, on either system.
bool IsSdkLibrary(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  return name == "libExtendSDK.so" || name == "ExtendSDK.dll";
}

}  // namespace

std::vector<std::string> ReadLogEntries(const std::filesystem::path& logDir) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(logDir, error)) {
    if (item.path().extension() == ".log") files.push_back(item.path());
  }
  // Names carry the date and a two-digit number, so name order is age order.
  std::sort(files.begin(), files.end());
  std::vector<std::string> entries;
  for (const auto& file : files) {
    for (const auto& line : ReadLogLines(file)) entries.push_back(WithoutTimeOfDay(line));
  }
  return entries;
}

std::filesystem::path SdkLibraryFile() {
  if (!TestsWindowsProgram()) return KQ_SDK_LIBRARY;
  return TestedProgram().file.parent_path() / SdkLibraryName();
}

std::filesystem::path PartialSdkLibraryFile() {
  if (!TestsWindowsProgram()) return KQ_PARTIAL_SDK_LIBRARY;
  return TestedProgram().file.parent_path() / kPartialSdkDll;
}

std::string SdkLibraryName() { return TestsWindowsProgram() ? "ExtendSDK.dll" : "libExtendSDK.so"; }

ServiceTree::ServiceTree(const std::string& programName, SdkLibrary sdk)
    : mProgramName(programName), mOwnPort(FreeTcpPort()) {
  std::filesystem::create_directories(programDir());
  std::filesystem::create_directories(configFile().parent_path());
  std::filesystem::create_directories(runtimeDir());
  const ServiceProgram& program = TestedProgram();
  std::filesystem::copy_file(program.file, programFile());
  for (const auto& library : program.libraries) {
    if (sdk == SdkLibrary::Missing && IsSdkLibrary(library)) continue;
    std::filesystem::copy_file(library, programDir() / library.filename());
  }
}

std::filesystem::path ServiceTree::markerFile() const { return runtimeDir() / kMarkerName; }

void ServiceTree::writeConfig(const std::string& text, const std::filesystem::path& runtimeDir) {
  // A literal string: the path is taken as it is, without escapes.
  WriteTextFile(configFile(), text + "\n[chadapter]\nruntime_dir = '" + ProgramPath(runtimeDir) +
                                  "'\nhttp_port = " + std::to_string(mOwnPort) + "\n");
  mHttpPort = mOwnPort;
}

void ServiceTree::writeConfigWithSettings(const std::string& text,
                                          const std::string& settingLines) {
  WriteTextFile(configFile(), text + "\n[chadapter]\nruntime_dir = '" + ProgramPath(runtimeDir()) +
                                  "'\nhttp_port = " + std::to_string(mOwnPort) + "\n" +
                                  settingLines + "\n");
  mHttpPort = mOwnPort;
}

void ServiceTree::writeRawConfig(const std::string& text) {
  WriteTextFile(configFile(), text);
  mHttpPort = kDefaultHttpPort;
}

std::vector<std::string> ServiceTree::logEntries() const { return ReadLogEntries(logDir()); }

bool ServiceTree::instanceMarkerHeld() const {
  return TestsWindowsProgram() ? WindowsInstanceMarker().has_value() : MarkerHeld(markerFile());
}

std::optional<std::int64_t> ServiceTree::instanceMarkerValue() const {
  return TestsWindowsProgram() ? WindowsInstanceMarker() : MarkerPid(markerFile());
}

bool ServiceTree::connectionMarkerUp() const {
  return TestsWindowsProgram() ? WindowsConnectionMarker()
                               : MarkerHeld(runtimeDir() / kConnectionMarkerName);
}

std::ostream& operator<<(std::ostream& out, const ProcessEnd& end) {
  if (end.signaled) return out << "killed by signal " << end.signal << " (" << strsignal(end.signal) << ")";
  return out << "exit status " << end.code;
}

ProcessEnd CrashEnd() {
  constexpr unsigned kAccessViolation = 0xC0000005;
  return TestsWindowsProgram() ? ProcessEnd::Exited(kAccessViolation & 0xFF)
                               : ProcessEnd::Killed(SIGSEGV);
}

ServiceProcess::ServiceProcess(const ServiceTree& tree, const Options& options)
    : mProgramFile(options.program.value_or(tree.programFile())),
      mLogDir(tree.logDir()),
      mConsoleFile(tree.root() / "console.txt"),
      mHttpPort(tree.httpPort()) {
  const ServiceProgram& tested = TestedProgram();
  // A simulator of this machine beside a Windows program runs directly, not
  // under Wine, so that signals such as SIGSTOP reach it and not its runner.
  const bool direct = tested.windows && options.program && !IsWindowsProgram(*options.program);
  mWindows = tested.windows && !direct;
  std::vector<std::string> arguments = direct ? std::vector<std::string>{} : tested.runner;
  arguments.push_back(mProgramFile.string());
  std::string program = arguments[0];
  std::string folder = tree.root().string();
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> variables = direct ? std::vector<std::string>{} : tested.environment;
  variables.insert(variables.end(), options.environment.begin(), options.environment.end());
  std::vector<std::string> environment = ChildEnvironment(options.home, variables);
  std::vector<char*> argv = ArgvPointers(arguments);
  std::vector<char*> envp = ArgvPointers(environment);

  UniqueFd input;
  UniqueFd output;
  if (options.input == Input::Null) {
    input.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    output.reset(open(mConsoleFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (input.get() < 0 || output.get() < 0) throw std::runtime_error("cannot open the console files");
  } else {
    openTerminal(options.typedAhead);
  }
  int pipeEnds[2] = {-1, -1};
  if (IsJob(options.input) && pipe2(pipeEnds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  UniqueFd pidReader(pipeEnds[0]);
  UniqueFd pidWriter(pipeEnds[1]);
  const bool terminal = options.input != Input::Null;
  const ChildSetup setup{getpid(),
                         options.input,
                         terminal ? mTerminalSlave.get() : input.get(),
                         terminal ? mTerminalSlave.get() : output.get(),
                         pidWriter.get(),
                         options.umask ? static_cast<int>(*options.umask) : -1,
                         folder.c_str(),
                         program.c_str(),
                         argv.data(),
                         envp.data()};
  mPid = fork();
  if (mPid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (mPid == 0) RunChild(setup);
  mServicePid = mPid;
  if (IsJob(options.input)) {
    pidWriter.reset();
    pid_t job = -1;
    if (read(pidReader.get(), &job, sizeof job) != sizeof job) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
      throw std::runtime_error("the job shell did not start the program");
    }
    mServicePid = job;
  }
}

ServiceProcess::~ServiceProcess() {
  if (mPid > 0 && !reap()) {
    // A job dies with its shell (parent-death signal) but is killed first
    // so that it cannot outlive a shell stuck in some state.
    if (mServicePid != mPid) kill(mServicePid, SIGKILL);
    kill(mPid, SIGKILL);
    int status = 0;
    while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void ServiceProcess::openTerminal(const std::string& typedAhead) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  mTerminalMaster.reset(master);
  mTerminalSlave.reset(slave);
  SetCloseOnExec(master);
  SetCloseOnExec(slave);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  tcgetattr(slave, &mInitialTerminal);
  if (!typedAhead.empty()) type(typedAhead);
}

bool ServiceProcess::reap() {
  if (mEnd) return true;
  if (mPid <= 0) return false;
  int status = 0;
  if (waitpid(mPid, &status, WNOHANG) != mPid) return false;
  mEnd = WIFSIGNALED(status) ? ProcessEnd::Killed(WTERMSIG(status))
                             : ProcessEnd::Exited(WEXITSTATUS(status));
  return true;
}

bool ServiceProcess::running() { return !reap(); }

void ServiceProcess::signal(int number) {
  if (reap()) return;
  if (!mWindows) {
    kill(mServicePid, number);
  } else if (number == SIGTERM || number == SIGINT) {
    // Wine turns SIGINT into the console's Ctrl+C event.
    kill(mServicePid, SIGINT);
  } else if (number == SIGSEGV) {
    const auto windowsPid = ownPid();
    if (windowsPid) CrashWindowsProcess(*windowsPid);
  } else {
    kill(mServicePid, number);
  }
}

std::optional<std::int64_t> ServiceProcess::ownPid() {
  if (!mWindows) return mServicePid;
  if (!mWindowsPid) {
    if (reap()) return std::nullopt;
    // Every tree has a folder of its own, so the program file names one process.
    const std::int64_t found = WindowsProcessId(mProgramFile);
    if (found == 0) return std::nullopt;
    mWindowsPid = found;
  }
  return mWindowsPid;
}

bool ServiceProcess::sendToBackground(std::chrono::milliseconds timeout) {
  if (mServicePid == mPid) throw std::logic_error("the service is not a job of a shell");
  if (reap()) return false;
  kill(mPid, SIGUSR1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The master side answers for the terminal's foreground group.
  while (tcgetpgrp(mTerminalMaster.get()) == mServicePid) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollPeriod);
  }
  return true;
}

// The program's console output fills the terminal buffer unless someone
// reads it, and a full buffer would block the program.
void ServiceProcess::drainTerminal() {
  if (mTerminalMaster.get() < 0) return;
  char buffer[4096];
  ssize_t got;
  while ((got = read(mTerminalMaster.get(), buffer, sizeof buffer)) > 0) {
    mTerminalOutput.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> ServiceProcess::waitForLogEntry(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reaped first, so the last read after the end sees every line.
    const bool ended = reap();
    for (const auto& entry : ReadLogEntries(mLogDir)) {
      if (match(entry)) return entry;
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    drainTerminal();
    std::this_thread::sleep_for(kPollPeriod);
  }
}

bool ServiceProcess::waitForLogEntry(const std::string& entry, std::chrono::milliseconds timeout) {
  return waitForLogEntry([&entry](const std::string& line) { return line == entry; }, timeout)
      .has_value();
}

bool ServiceProcess::waitUntilServing(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap()) {
    if (AnswersOnLoopback(mHttpPort)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    drainTerminal();
    std::this_thread::sleep_for(kPollPeriod);
  }
  return false;
}

std::optional<ProcessEnd> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    drainTerminal();
    std::this_thread::sleep_for(kPollPeriod);
  }
  return mEnd;
}

void ServiceProcess::type(const std::string& keys) {
  if (mTerminalMaster.get() < 0) throw std::logic_error("the service has no terminal");
  if (write(mTerminalMaster.get(), keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error(std::string("typing on the terminal: ") + std::strerror(errno));
  }
}

termios ServiceProcess::terminalSettings() const {
  termios settings{};
  if (tcgetattr(mTerminalSlave.get(), &settings) != 0) {
    throw std::runtime_error(std::string("tcgetattr: ") + std::strerror(errno));
  }
  return settings;
}

std::string ServiceProcess::unreadTerminalInput() {
  int waiting = 0;
  if (ioctl(mTerminalSlave.get(), FIONREAD, &waiting) != 0 || waiting <= 0) return {};
  std::string bytes(static_cast<std::size_t>(waiting), '\0');
  ssize_t got = read(mTerminalSlave.get(), bytes.data(), bytes.size());
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

std::string ServiceProcess::describe() {
  drainTerminal();
  std::ostringstream text;
  if (!reap()) text << ProcessState(mServicePid) << "\n";
  text << "log:\n";
  for (const auto& entry : ReadLogEntries(mLogDir)) text << "  " << entry << "\n";
  text << "console:\n" << (mTerminalMaster.get() >= 0 ? mTerminalOutput : ReadFile(mConsoleFile));
  return text.str();
}

void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::optional<std::int64_t> MarkerPid(const std::filesystem::path& marker) {
  const std::string bytes = ReadFile(marker);
  std::int64_t pid = 0;
  if (bytes.size() != sizeof pid) return std::nullopt;
  std::memcpy(&pid, bytes.data(), sizeof pid);
  return pid;
}

std::optional<ProcessFigures> ReadProcessFigures(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  ProcessFigures figures;
  bool threads = false;
  bool resident = false;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = (figures.threads = std::atoi(line.c_str() + 8)) > 0;
    if (line.rfind("VmRSS:", 0) == 0) resident = (figures.residentKiB = std::atol(line.c_str() + 6)) > 0;
  }
  if (!threads || !resident) return std::nullopt;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    figures.threadNames.push_back(name);
  }
  return figures;
}

int ProcessFigures::threadsNamed(const std::string& name) const {
  return static_cast<int>(std::count(threadNames.begin(), threadNames.end(), name));
}

bool GiveToAnotherUser(const std::filesystem::path& path) {
  return lchown(path.c_str(), kAnotherUserId, kAnotherUserId) == 0;
}

}  // namespace testing_support
