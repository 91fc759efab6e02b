// Windows implementation of the clock, local time, disk and text facilities.
#include <windows.h>

#include <cstdlib>
#include <thread>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/locale_text.h"
#include "platform/program.h"
#include "platform/windows_text.h"

namespace platform {
namespace {

class WindowsEnv final : public Env {
 public:
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonicNow() override {
    return std::chrono::steady_clock::now();
  }
  std::tm localTime(std::time_t seconds) override {
    std::tm result{};
    localtime_s(&result, &seconds);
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
    ULARGE_INTEGER total{};
    ULARGE_INTEGER free{};
    if (!GetDiskFreeSpaceExW(path.c_str(), nullptr, &total, &free)) return std::nullopt;
    return static_cast<std::uint64_t>(free.QuadPart);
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

std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

HANDLE StdoutHandle() { return GetStdHandle(STD_OUTPUT_HANDLE); }

void WriteBytes(HANDLE out, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

// A console shows text in its own code page; as UTF-16 it shows it whole.
void WriteToConsole(HANDLE out, std::string_view bytes) {
  const std::wstring wide = Utf8ToWide(bytes);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!WriteConsoleW(out, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    rest.remove_prefix(written);
  }
}

}  // namespace

Env* Env::Default() {
  static WindowsEnv env;
  return &env;
}

std::filesystem::path ProgramFile() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path ProgramDirectory() {
  const wchar_t* home = _wgetenv(L"KQCHADAPTER_HOME");
  if (home != nullptr && *home != L'\0') return std::filesystem::path(home);
  return ProgramFile().parent_path();
}

std::string Utf16ToLocaleCharset(std::u16string_view text) {
  if (text.empty()) return {};
  const std::wstring wide = Wide(text);
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string result(static_cast<std::size_t>(length), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, wide.data(), size, result.data(), length, nullptr, nullptr) !=
      length) {
    return {};
  }
  return result;
}

bool StdoutIsTerminal() {
  // Standard output stays what it was at start; asked once, not per line.
  static const bool console = [] {
    DWORD mode = 0;
    return GetConsoleMode(StdoutHandle(), &mode) != 0;
  }();
  return console;
}

void WriteStdout(std::string_view bytes) {
  if (StdoutIsTerminal()) {
    WriteToConsole(StdoutHandle(), bytes);
  } else {
    WriteBytes(StdoutHandle(), bytes);
  }
}

void WriteStdoutInColour(std::uint16_t colour, std::string_view text) {
  if (!StdoutIsTerminal()) {
    WriteBytes(StdoutHandle(), text);
    return;
  }
  const HANDLE out = StdoutHandle();
  CONSOLE_SCREEN_BUFFER_INFO before{};
  const bool known = GetConsoleScreenBufferInfo(out, &before) != 0;
  const std::size_t end =
      text.size() >= 2 && text.substr(text.size() - 2) == "\r\n" ? text.size() - 2 : text.size();
  SetConsoleTextAttribute(out, colour);
  WriteToConsole(out, text.substr(0, end));
  SetConsoleTextAttribute(out, known ? before.wAttributes : kColourGrey);
  WriteToConsole(out, text.substr(end));
}

}  // namespace platform
