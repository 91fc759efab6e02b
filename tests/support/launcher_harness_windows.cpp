// Windows side of the launcher test harness. The programs under test are
// built beside the test program.
#include <windows.h>

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include "tests/support/launcher_harness.h"

namespace launcher_test {
namespace {

// Equals 128 + 9, what waitExit reports on Linux after SIGKILL.
constexpr DWORD kKilledExitCode = 137;

// Owns the process handle, which stays valid after the process ends, so waitExit can be asked
// again for the same code.
class WindowsProcess final : public Process {
 public:
  explicit WindowsProcess(HANDLE process) : mProcess(process) {}
  ~WindowsProcess() override {
    kill();
    CloseHandle(mProcess);
  }
  WindowsProcess(const WindowsProcess&) = delete;
  WindowsProcess& operator=(const WindowsProcess&) = delete;

  std::optional<int> waitExit(std::chrono::milliseconds timeout) override {
    // The wait decides whether the process has ended, because GetExitCodeProcess also succeeds for
    // a running one and then yields 259. The timeout must not be negative: -1 would become
    // INFINITE.
    if (WaitForSingleObject(mProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(mProcess, &code);
    return static_cast<int>(code);
  }

  void kill() override {
    if (WaitForSingleObject(mProcess, 0) == WAIT_OBJECT_0) return;
    TerminateProcess(mProcess, kKilledExitCode);
    // TerminateProcess returns before the process is gone, so the end is awaited here.
    WaitForSingleObject(mProcess, INFINITE);
  }

 private:
  HANDLE mProcess;
};

std::filesystem::path ModuleFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::string(path, length)).parent_path();
}

std::unique_ptr<Process> Spawn(const std::filesystem::path& program,
                               const std::filesystem::path& folder) {
  // The quotes keep a path with spaces together as one argument. The string is not const because
  // CreateProcessA takes a writable buffer.
  std::string commandLine = "\"" + program.string() + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessA(program.string().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                     nullptr, folder.string().c_str(), &startup, &info);
  EXPECT_TRUE(started) << program << ": error " << GetLastError();
  if (!started) return NotStarted();
  // Only the process handle is needed; WindowsProcess takes it over and closes it.
  CloseHandle(info.hThread);
  return std::make_unique<WindowsProcess>(info.hProcess);
}

std::vector<DWORD> FindProcesses(const std::string& fileName) {
  std::vector<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32 entry{};
  // Process32First fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    // Compares without regard to case, as Windows does with file names; szExeFile holds the name
    // without its folder.
    if (lstrcmpiA(entry.szExeFile, fileName.c_str()) == 0) found.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace

const char kProgramSuffix[] = ".exe";

std::filesystem::path VoiceTestBinary() { return ModuleFolder() / "KqVoiceTest.exe"; }

std::unique_ptr<Process> InstallTree::startLauncher(
    const std::filesystem::path& workingFolder) const {
  return Spawn(ModuleFolder() / "kqvoice64.exe", workingFolder);
}

std::unique_ptr<Process> InstallTree::startProgram(const std::filesystem::path& program) const {
  return Spawn(program, mRoot);
}

std::string InstallTree::addElevation(std::optional<int>) const { return ""; }

int InstallTree::countProcesses(const std::string& fileName) const {
  return static_cast<int>(FindProcesses(fileName).size());
}

void InstallTree::killVoicePrograms() const {
  for (const auto& name : mVoiceNames) {
    for (DWORD id : FindProcesses(name)) {
      // SYNCHRONIZE is needed for the wait below. A process that has ended since the snapshot, or
      // that we may not open, is skipped.
      HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
      if (process == nullptr) continue;
      TerminateProcess(process, kKilledExitCode);
      // The executable cannot be deleted while its process lives, and the tree is removed next.
      // The limit of five seconds per process keeps the destructor from hanging.
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
  }
}

}  // namespace launcher_test
