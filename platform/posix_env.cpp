// POSIX implementation of the clock, local time, disk and text facilities.
#include "platform/console.h"
#include "platform/env.h"
#include "platform/locale_text.h"
#include "platform/program.h"

#include <iconv.h>
#include <langinfo.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace platform {
namespace {

class PosixEnv final : public Env {
 public:
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonicNow() override {
    return std::chrono::steady_clock::now();
  }
  std::tm localTime(std::time_t seconds) override {
    std::tm result{};
    localtime_r(&seconds, &result);
    return result;
  }
  std::time_t localMidnight(int year, int month, int day) override {
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_isdst = 0;
    return mktime(&date);
  }
  std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path& path) override {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bfree) * info.f_frsize;
  }
  void sleepFor(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  // This clock is the one the condition variable waits on.
  void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 std::chrono::steady_clock::time_point deadline) override {
    changed.wait_until(lock, deadline);
  }
  // It runs by itself: nobody needs to hear of it.
  void watchClock(ClockWatcher&) override {}
  void unwatchClock(ClockWatcher&) override {}
};

}  // namespace

Env* Env::Default() {
  static PosixEnv env;
  return &env;
}

std::filesystem::path ProgramFile() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::filesystem::path ProgramDirectory() {
  const char* home = std::getenv("KQCHADAPTER_HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  return ProgramFile().parent_path();
}

std::string Utf16ToLocaleCharset(std::u16string_view text) {
  if (text.empty()) return {};
  iconv_t converter = iconv_open(nl_langinfo(CODESET), "UTF-16LE");
  if (converter == reinterpret_cast<iconv_t>(-1)) return {};
  std::string input(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  std::string output(text.size() * 4 + 16, '\0');
  char* in = input.data();
  size_t inLeft = input.size();
  char* out = output.data();
  size_t outLeft = output.size();
  size_t done = iconv(converter, &in, &inLeft, &out, &outLeft);
  iconv_close(converter);
  if (done == static_cast<size_t>(-1)) return {};
  output.resize(output.size() - outLeft);
  return output;
}

bool StdoutIsTerminal() {
  // Standard output stays what it was at start; asked once, not per line.
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

namespace {

// The ANSI escape of a console colour attribute: its red, green and blue
// bits in the other order, bright as the 90s.
std::string ColourEscape(std::uint16_t colour) {
  const unsigned ansi = ((colour & 4U) != 0 ? 1U : 0U) | ((colour & 2U) != 0 ? 2U : 0U) |
                        ((colour & 1U) != 0 ? 4U : 0U);
  return "\x1b[" + std::to_string(((colour & 8U) != 0 ? 90U : 30U) + ansi) + "m";
}

}  // namespace

void WriteStdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void WriteStdoutInColour(std::uint16_t colour, std::string_view text) {
  if (!StdoutIsTerminal()) {
    WriteStdout(text);
    return;
  }
  // Colour the text only, so the line end leaves the terminal plain.
  const std::size_t end =
      text.size() >= 2 && text.substr(text.size() - 2) == "\r\n" ? text.size() - 2 : text.size();
  std::string coloured = ColourEscape(colour);
  coloured.append(text.substr(0, end)).append("\x1b[0m").append(text.substr(end));
  WriteStdout(coloured);
}

}  // namespace platform
