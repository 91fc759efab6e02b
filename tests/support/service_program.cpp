#include "tests/support/service_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/unique_owner.h"
#include "tests/support/argv_pointers.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace testing_support {

namespace {

constexpr char kProgramVariable[] = "KQ_TEST_SERVICE_PROGRAM";
constexpr char kRunnerVariable[] = "KQ_TEST_SERVICE_RUNNER";
constexpr char kProbeVariable[] = "KQ_TEST_WINDOWS_PROBE";
constexpr char kPrefixesVariable[] = "KQ_TEST_WINE_PREFIXES";
// Set by ctest for a test holding a slot of the "wine" resource: "id:1,slots:1".
constexpr char kWineSlotVariable[] = "CTEST_RESOURCE_GROUP_0_WINE";

// An unset variable and an empty one both come back as "", so callers treat them alike.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string FindInPath(const std::string& name) {
  // A name with a slash is taken as a path and returned unchecked, as a shell would do.
  if (name.find('/') != std::string::npos) return name;
  std::istringstream folders(Variable("PATH"));
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry, as between the colons of "/a::/b", stands for the current folder.
    const auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(std::string(kRunnerVariable) + ": " + name + " is not in PATH");
}

// Our environment with the "NAME=value" entries of extra replacing their
// namesakes.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name = nameOf(*entry);
    if (std::none_of(extra.begin(), extra.end(),
                     [&](const std::string& variable) { return nameOf(variable) == name; })) {
      variables.emplace_back(*entry);
    }
  }
  variables.insert(variables.end(), extra.begin(), extra.end());
  return variables;
}

struct Finished {
  int status = -1;  // as waitpid reports it
  std::string output;
};

// Runs a program to its end with no input; its standard output is
// collected when capture is set, else it goes to /dev/null with its errors.
Finished RunToEnd(std::vector<std::string> arguments, const std::vector<std::string>& extra,
                  bool capture) {
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; a stray copy of
  // the write end would hold back the end of file the read loop waits for.
  int ends[2] = {-1, -1};
  if (capture && pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  platform::UniqueFd reader(ends[0]);
  platform::UniqueFd writer(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture) {
    // The duplicate on standard output does not inherit close-on-exec, so it survives into the
    // program. Standard error stays the test's own here.
    posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> environment = EnvironmentWith(extra);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so arguments[0] has to be a usable path already. The
  // temporary pointer arrays last until the call returns, and the strings they point into are
  // locals that outlive it.
  const int error = posix_spawn(&pid, arguments[0].c_str(), &actions, nullptr,
                                ArgvPointers(arguments).data(), ArgvPointers(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error(arguments[0] + ": " + std::strerror(error));
  // Our own write end has to go before reading, or read would never report the end of the output.
  writer.reset();
  Finished finished;
  char buffer[4096];
  ssize_t got = 0;
  // The pipe is emptied before waitpid: a program that fills it would block and never exit if we
  // waited first.
  while (capture && ((got = read(reader.get(), buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))) {
    if (got > 0) finished.output.append(buffer, static_cast<std::size_t>(got));
  }
  while (waitpid(pid, &finished.status, 0) < 0 && errno == EINTR) {
  }
  return finished;
}

std::string WineServer(const std::string& wine) {
  // The server next to the given wine is preferred, so that the two come from the same
  // installation; PATH is the fallback.
  const auto beside = std::filesystem::path(wine).parent_path() / "wineserver";
  return access(beside.c_str(), X_OK) == 0 ? beside.string() : FindInPath("wineserver");
}

// A Wine prefix made for this test process: created before the first
// program starts (a first start would otherwise spend seconds making it),
// with a server that stays up between the programs; both go at the end.
class OwnWinePrefix final {
 public:
  OwnWinePrefix(const std::string& wine, const std::vector<std::string>& environment)
      : mServer(WineServer(wine)), mEnvironment(environment) {
    mEnvironment.push_back("WINEPREFIX=" + mFolder.path().string());
    // The server is made persistent before wineboot runs, so the boot already uses the one that
    // later programs will find.
    RunToEnd({mServer, "-p"}, mEnvironment, false);
    const Finished boot = RunToEnd({wine, "wineboot", "-i"}, mEnvironment, false);
    if (boot.status != 0) throw std::runtime_error("wineboot could not make a Wine prefix");
  }
  // The server is stopped while the folder still exists, since members are destroyed only after
  // this body has run.
  ~OwnWinePrefix() { RunToEnd({mServer, "-k"}, mEnvironment, false); }
  OwnWinePrefix(const OwnWinePrefix&) = delete;
  OwnWinePrefix& operator=(const OwnWinePrefix&) = delete;

  const std::vector<std::string>& environment() const { return mEnvironment; }

 private:
  TempDir mFolder;
  std::string mServer;
  std::vector<std::string> mEnvironment;
};

// The id of the "wine" slot ctest gave this test: the prefix it runs in
// when the tests run side by side, one prefix per slot.
std::string WineSlot() {
  const std::string slot = Variable(kWineSlotVariable);
  // For "id:1,slots:1" the id starts at 3 and the comma is at 4, so one character is taken: "1".
  // Without a comma the rest of the text is the id.
  const std::size_t at = slot.rfind("id:", 0) == 0 ? 3 : std::string::npos;
  const std::string id = at == std::string::npos ? "" : slot.substr(at, slot.find(',') - at);
  // Only digits pass, because the id becomes a folder name below the prefixes folder.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error(std::string(kPrefixesVariable) + " needs a slot of ctest's \"wine\" resource, " +
                             kWineSlotVariable + " is \"" + slot + "\"");
  }
  return id;
}

// For a program that is not a Windows one, probe and prefix stay empty. A prefix is held only when
// this process made its own.
struct Setting {
  ServiceProgram program;
  std::filesystem::path probe;
  std::unique_ptr<OwnWinePrefix> prefix;
};

std::unique_ptr<Setting> ReadSetting() {
  auto setting = std::make_unique<Setting>();
  ServiceProgram& program = setting->program;
  const std::string file = Variable(kProgramVariable);
  program.file = file.empty() ? std::filesystem::path(KQ_SERVICE_BINARY) : std::filesystem::path(file);
  if (!std::filesystem::is_regular_file(program.file)) {
    throw std::runtime_error(std::string(kProgramVariable) + ": no program " + program.file.string());
  }
  program.windows = IsWindowsProgram(program.file);
  const std::string runner = Variable(kRunnerVariable);
  if (!runner.empty()) program.runner.push_back(FindInPath(runner));
  if (!program.windows) {
    // Our stand-in SDK library goes along, as the vendor's would be installed.
    program.libraries.push_back(KQ_SDK_LIBRARY);
    return setting;
  }

  if (program.runner.empty()) throw std::runtime_error(std::string(kRunnerVariable) + " is not set");
  for (const auto& item : std::filesystem::directory_iterator(program.file.parent_path())) {
    const std::string name = Lower(item.path().filename().string());
    if (Lower(item.path().extension().string()) == ".dll" && name != kPartialSdkDll) {
      program.libraries.push_back(item.path());
    }
  }
  // No debug output, no offer to install Mono or Gecko, and no debugger
  // started on a crash: the crash filter's dump and exit are what is tested.
  program.environment = {"WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=;winedbg.exe=d"};
  const std::string prefixes = Variable(kPrefixesVariable);
  if (!prefixes.empty()) {
    program.environment.push_back("WINEPREFIX=" + prefixes + "/" + WineSlot());
  } else if (Variable("WINEPREFIX").empty()) {
    setting->prefix = std::make_unique<OwnWinePrefix>(program.runner[0], program.environment);
    program.environment = setting->prefix->environment();
  }
  const std::string probe = Variable(kProbeVariable);
  setting->probe = probe.empty() ? program.file.parent_path() / "kqprobe.exe" : std::filesystem::path(probe);
  return setting;
}

Setting& TheSetting() {
  // Initialised on first use, even with several threads calling. If reading throws, nothing is
  // stored and the next call tries again. Destruction at normal process exit also stops a Wine
  // server of our own.
  static const std::unique_ptr<Setting> setting = ReadSetting();
  return *setting;
}

// Cuts at a carriage return too, as Windows programs may end lines with both characters; text
// without a line end is returned whole.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

}  // namespace

bool IsWindowsProgram(const std::filesystem::path& file) {
  // Judged by the extension alone, in any case: "A.EXE" counts, and the contents are not read.
  return Lower(file.extension().string()) == ".exe";
}

const ServiceProgram& TestedProgram() { return TheSetting().program; }

bool TestsWindowsProgram() { return TestedProgram().windows; }

std::string ProgramFileName(const std::string& stem) {
  // A name that already has an extension is kept, so for a Windows program "tool" becomes
  // "tool.exe" while "tool.dll" stays.
  const bool bare = std::filesystem::path(stem).extension().empty();
  return TestsWindowsProgram() && bare ? stem + ".exe" : stem;
}

std::string ProgramPath(const std::filesystem::path& path) {
  if (!TestsWindowsProgram()) return path.string();
  // Wine maps drive Z: to the root folder by default, so "/tmp/a" becomes "Z:\tmp\a". The path is
  // made absolute first because the drive letter needs one starting at the root.
  std::string text = "Z:" + std::filesystem::absolute(path).string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Needs at least one argument, the question itself, which the failure message quotes. Blocks until
// the probe ends and returns its standard output unaltered, line ends included.
std::string AskWindowsProbe(const std::vector<std::string>& arguments) {
  const Setting& setting = TheSetting();
  if (!setting.program.windows) throw std::logic_error("the probe is for a Windows program");
  std::vector<std::string> command = setting.program.runner;
  command.push_back(setting.probe.string());
  command.insert(command.end(), arguments.begin(), arguments.end());
  const Finished finished = RunToEnd(command, setting.program.environment, true);
  if (!WIFEXITED(finished.status) || WEXITSTATUS(finished.status) != 0) {
    throw std::runtime_error("kqprobe " + arguments.at(0) + " failed: " + finished.output);
  }
  return finished.output;
}

WindowsRun RunInWinePrefix(const std::vector<std::string>& arguments) {
  const Setting& setting = TheSetting();
  if (!setting.program.windows) throw std::logic_error("a Wine prefix is for a Windows program");
  std::vector<std::string> command = setting.program.runner;
  command.insert(command.end(), arguments.begin(), arguments.end());
  const Finished finished = RunToEnd(command, setting.program.environment, true);
  WindowsRun run;
  run.status = WIFEXITED(finished.status) ? WEXITSTATUS(finished.status) : -1;
  run.output = finished.output;
  return run;
}

std::optional<std::int64_t> WindowsInstanceMarker() {
  const std::string answer = FirstLine(AskWindowsProbe({"marker"}));
  // "present 42" yields 42, the number starting after the 8 characters of the prefix; an answer
  // without that prefix means no marker.
  if (answer.rfind("present ", 0) != 0) return std::nullopt;
  return std::stoll(answer.substr(8));
}

bool WindowsConnectionMarker() {
  return FirstLine(AskWindowsProbe({"connection"})).rfind("present", 0) == 0;
}

std::int64_t WindowsProcessId(const std::filesystem::path& programFile) {
  const std::string answer = AskWindowsProbe({"pid", ProgramPath(programFile)});
  // No output gives 0. Otherwise stoll stops at the first character after the digits, so the line
  // end needs no trimming.
  return answer.empty() ? 0 : std::stoll(answer);
}

void CrashWindowsProcess(std::int64_t windowsPid) {
  AskWindowsProbe({"crash", std::to_string(windowsPid)});
}

}  // namespace testing_support
