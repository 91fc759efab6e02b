// The console: stop keys and control events, and standard output.
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/console.h"
#include "platform/unique_owner.h"
#include "platform/windows_text.h"

namespace platform {
namespace {

std::atomic<bool> g_stopRequested{false};
// Set when the Console is gone, so a close of the window, which ends the
// process when the handler returns, waits for the stop to finish first.
HANDLE g_stopDone = nullptr;
// The system gives a close, logoff or shutdown handler 5 s in all.
constexpr DWORD kCloseGrace = 4500;

BOOL WINAPI OnConsoleControl(DWORD event) {
  g_stopRequested = true;
  const bool ending =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (ending && g_stopDone != nullptr) WaitForSingleObject(g_stopDone, kCloseGrace);
  return TRUE;
}

// The console's own input, whatever standard input was redirected to.
HANDLE OpenConsoleInput() {
  const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
  return input == INVALID_HANDLE_VALUE ? nullptr : input;
}

bool IsKeyPress(const INPUT_RECORD& record) {
  return record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown;
}

}  // namespace

struct Console::SavedTerminal {
  UniqueHandle input;
};

Console::Console() {
  g_stopDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  UniqueHandle input(OpenConsoleInput());
  DWORD mode = 0;
  mTerminal = input.valid() && GetConsoleMode(input.get(), &mode) != 0;
  if (mTerminal) mSaved = std::make_unique<SavedTerminal>(SavedTerminal{std::move(input)});
}

Console::~Console() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  if (g_stopDone != nullptr) SetEvent(g_stopDone);
}

bool Console::stopRequested() const {
  if (g_stopRequested) return true;
  if (!mTerminal) return false;
  const HANDLE input = mSaved->input.get();
  INPUT_RECORD records[64];
  DWORD count = 0;
  if (!PeekConsoleInputW(input, records, 64, &count) || count == 0) return false;
  for (DWORD i = 0; i < count; ++i) {
    if (IsKeyPress(records[i])) return true;
  }
  // Only mouse, focus, size and key-release events: dropped, as the C
  // runtime's key test does, so that they never fill the buffer.
  ReadConsoleInputW(input, records, count, &count);
  return false;
}

namespace {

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
