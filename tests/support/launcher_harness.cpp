/*
 * Builds a throwaway folder tree for each InstallTree, fills it with a config and copies of the
 * test voice program, and removes it at the end. The tree keeps the file names of the copies
 * instead of process handles, since another program may start them; the destructor finds the
 * running ones by name. Starting and finding processes is left to the platform side, which the
 * functions here use through killVoicePrograms, VoiceTestBinary and kProgramSuffix.
 */
#include "tests/support/launcher_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>

namespace launcher_test {
namespace {

std::string RandomLetters(std::size_t count) {
  static std::mt19937 generator{std::random_device{}()};
  static const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text.push_back(letters[pick(generator)]);
  return text;
}

class NotStartedProcess final : public Process {
 public:
  std::optional<int> waitExit(std::chrono::milliseconds) override { return -1; }
  void kill() override {}
};

}  // namespace

std::unique_ptr<Process> NotStarted() { return std::make_unique<NotStartedProcess>(); }

// Fourteen characters: under the 15 that Linux keeps as a process's name.
std::string UniqueVoiceName() { return "KqVoice" + RandomLetters(7) + kProgramSuffix; }

InstallTree::InstallTree() {
  const auto temp = std::filesystem::temp_directory_path();
  // create_directory returns false for a folder that already exists, so a name in use leads to
  // another draw; other errors throw.
  do {
    mRoot = temp / ("kqlauncher-" + RandomLetters(8));
  } while (!std::filesystem::create_directory(mRoot));
  for (const char* folder : {"bin/x64", "config", "run", "path"}) {
    std::filesystem::create_directories(mRoot / folder);
  }
}

InstallTree::~InstallTree() {
  // Programs go first: Windows cannot delete a running executable, and Linux marks the exe link of
  // a deleted one, so its name would no longer match.
  killVoicePrograms();
  std::error_code error;
  std::filesystem::remove_all(mRoot, error);
}

void InstallTree::writeConfig(const std::string& text) const {
  writeFile(mRoot / "config" / "config.toml", text);
}

void InstallTree::writeFile(const std::filesystem::path& path, const std::string& text) const {
  std::ofstream file(path, std::ios::binary);
  file << text;
  // A failed assertion leaves only this function; the caller goes on.
  ASSERT_TRUE(file.good()) << path;
}

std::filesystem::path InstallTree::addVoiceProgram(const std::string& fileName,
                                                   std::optional<std::filesystem::path> folder) {
  const auto path = folder.value_or(programFolder()) / fileName;
  std::filesystem::copy_file(VoiceTestBinary(), path);
  mVoiceNames.push_back(fileName);
  return path;
}

std::vector<std::string> InstallTree::elevationLog() const {
  std::vector<std::string> lines;
  std::ifstream file(mRoot / "elevation.log");
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::string Lower(std::string text) {
  // tolower needs a value in the range of unsigned char, which a negative char is not.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Both values are inserted unchanged, so a backslash or quote in them must already be escaped for
// TOML.
std::string ExampleConfig(const std::string& voiceProgram, const std::string& elevation) {
  return "[config]\n"
         "ip = \"192.168.1.10\"\n"
         "\n"
         "[kqserver]\n"
         "transport = 16510\n"
         "\n"
         "[kqvoice64]\n"
         "voice_program = \"" +
         voiceProgram +
         "\"\n"
         "voice_elevation = \"" +
         elevation + "\"\n";
}

}  // namespace launcher_test
