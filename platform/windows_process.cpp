// Process-level facilities: the console, thread names, the heap.
#include <windows.h>

#include <malloc.h>

#include <atomic>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/unique_owner.h"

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

void NameThisThread(const std::string& name) {
  // Windows 10 1607 and later; looked up so that older systems still start.
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const FARPROC found = GetProcAddress(kernel, "SetThreadDescription");
  if (found == nullptr) return;
  const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void (*)()>(found));
  const std::string cut = name.substr(0, 15);
  describe(GetCurrentThread(), std::wstring(cut.begin(), cut.end()).c_str());
}

bool LimitHeapArenas(int) {
  // One low-fragmentation heap for all threads: nothing to limit.
  return true;
}

void ReturnFreeHeap() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace platform
