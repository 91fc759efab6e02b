// Process harness of the launcher tests: a temporary installation tree and
// the real processes started in it. Portable; launcher_harness_posix.cpp and
// launcher_harness_windows.cpp hold the operating-system side. Used from the
// test's main thread only; a failed set-up step fails the running test.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace launcher_test {

// A started process; killed (and collected) when the object goes.
class Process {
 public:
  virtual ~Process() = default;
  // The exit code once it has ended within the time; nothing while it runs.
  virtual std::optional<int> waitExit(std::chrono::milliseconds timeout) = 0;
  virtual void kill() = 0;
  bool running() { return !waitExit(std::chrono::milliseconds(0)).has_value(); }
};

// <root>/bin/x64 (the launcher's folder), <root>/config/config.toml, and on
// Linux <root>/run (the launcher's XDG_RUNTIME_DIR) and <root>/path (its
// only search path). Its destructor kills every voice program it added, then
// removes the tree.
class InstallTree final {
 public:
  InstallTree();
  ~InstallTree();
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;

  const std::filesystem::path& root() const { return mRoot; }
  std::filesystem::path programFolder() const { return mRoot / "bin" / "x64"; }
  void writeConfig(const std::string& text) const;
  void writeFile(const std::filesystem::path& path, const std::string& text) const;

  // Copies the test voice program into folder (default: the program folder)
  // under fileName.
  std::filesystem::path addVoiceProgram(const std::string& fileName,
                                        std::optional<std::filesystem::path> folder = {});
  // Linux: a stand-in for the elevation command that records its arguments
  // as one line of <root>/elevation.log, then runs the last one, or, with an exit
  // code, ends with it instead. Its path, for voice_elevation. Windows
  // elevates through the shell's verb: empty there.
  std::string addElevation(std::optional<int> exitCode = {}) const;
  std::vector<std::string> elevationLog() const;
  std::unique_ptr<Process> startLauncher(const std::filesystem::path& workingFolder) const;
#ifndef _WIN32
  // Linux: started without XDG_RUNTIME_DIR, with TMPDIR at <root>/tmp and
  // HOME at <root>/home (made, with nothing in it), so its lock goes into
  // lockFolderWithoutRuntimeDir().
  std::unique_ptr<Process> startLauncherWithoutRuntimeDir(
      const std::filesystem::path& workingFolder) const;
  std::filesystem::path tmpFolder() const { return mRoot / "tmp"; }
  std::filesystem::path homeFolder() const { return mRoot / "home"; }
  // <root>/home/.cache/kqvoice64.
  std::filesystem::path lockFolderWithoutRuntimeDir() const;
  // <root>/tmp/kqvoice64-<our uid>.d, where earlier versions kept the lock.
  std::filesystem::path earlierLockFolderInTmp() const;
#endif
  std::unique_ptr<Process> startProgram(const std::filesystem::path& program) const;
  // Running processes whose executable file name is exactly fileName.
  int countProcesses(const std::string& fileName) const;

 private:
  void killVoicePrograms() const;

  std::filesystem::path mRoot;
  std::vector<std::string> mVoiceNames;
};

// A fresh mixed-case file name for the test voice program ("KqVoiceXxXxXx",
// ".exe" on Windows), so that tests running side by side never see each
// other's voice program.
std::string UniqueVoiceName();

// The text in ASCII lower or upper case.
std::string Lower(std::string text);
std::string Upper(std::string text);

// config.toml as the README shows it, with the launcher's two keys quoted.
std::string ExampleConfig(const std::string& voiceProgram, const std::string& elevation);

#ifndef _WIN32
// Linux: gives path to another user; false when it cannot (not root).
bool GiveToAnotherUser(const std::filesystem::path& path);
// Linux: makes a FIFO at path; false when it cannot.
bool MakeFifo(const std::filesystem::path& path);
#endif

// Platform side, for launcher_harness.cpp: the test voice program's file and the
// file-name suffix of programs.
std::filesystem::path VoiceTestBinary();
extern const char kProgramSuffix[];
// Stands for a process that could not be started (the failure is already
// reported): it has ended with -1.
std::unique_ptr<Process> NotStarted();

}  // namespace launcher_test
