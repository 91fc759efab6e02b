// Crash reports as minidumps. The unhandled-exception filter runs on a
// damaged thread, perhaps one whose stack overflowed, so the dump is written
// by a thread made for it at start, from data prepared then; the filter only
// hands over the exception and waits.
#include <windows.h>
#include <dbghelp.h>

#include <algorithm>
#include <csignal>
#include <cwchar>

#include "platform/crash.h"

namespace platform {
namespace {

// The exception code that abort() raises, so that it leaves a dump too.
constexpr DWORD kAbortException = 0xE0000001;

wchar_t g_dumpDir[MAX_PATH];
wchar_t g_dumpPrefix[MAX_PATH];  // "<name>-<version>-"
HANDLE g_crashed = nullptr;      // set by the filter: write the dump
HANDLE g_written = nullptr;      // set by the writer when the dump is closed
EXCEPTION_POINTERS* g_exception = nullptr;
DWORD g_crashedThread = 0;
LONG g_entered = 0;

// Appends text at *used within path; false when it does not fit.
bool Append(wchar_t* path, std::size_t size, std::size_t* used, const wchar_t* text) {
  const std::size_t length = std::wcslen(text);
  if (*used + length + 1 > size) return false;
  std::wmemcpy(path + *used, text, length + 1);
  *used += length;
  return true;
}

void PutDigits(wchar_t* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  }
}

// dir\<prefix>YYYYMMDD-HHMMSS.dmp in local time; false when it does not fit.
bool BuildDumpPath(wchar_t* path, std::size_t size) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  wchar_t stamp[] = L"YYYYMMDD-HHMMSS.dmp";
  PutDigits(stamp, now.wYear, 4);
  PutDigits(stamp + 4, now.wMonth, 2);
  PutDigits(stamp + 6, now.wDay, 2);
  PutDigits(stamp + 9, now.wHour, 2);
  PutDigits(stamp + 11, now.wMinute, 2);
  PutDigits(stamp + 13, now.wSecond, 2);
  std::size_t used = 0;
  path[0] = L'\0';
  return Append(path, size, &used, g_dumpDir) && Append(path, size, &used, L"\\") &&
         Append(path, size, &used, g_dumpPrefix) && Append(path, size, &used, stamp);
}

void WriteDump() {
  wchar_t path[MAX_PATH];
  if (!BuildDumpPath(path, MAX_PATH)) return;
  CreateDirectoryW(g_dumpDir, nullptr);  // an existing folder is fine
  const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  MINIDUMP_EXCEPTION_INFORMATION exception{g_crashedThread, g_exception, FALSE};
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                    g_exception != nullptr ? &exception : nullptr, nullptr, nullptr);
  CloseHandle(file);
}

DWORD WINAPI DumpWriter(void*) {
  WaitForSingleObject(g_crashed, INFINITE);
  WriteDump();
  SetEvent(g_written);
  return 0;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
  // One dump per process: a second crashing thread waits for the end.
  if (InterlockedCompareExchange(&g_entered, 1, 0) != 0) {
    Sleep(INFINITE);
  }
  g_exception = exception;
  g_crashedThread = GetCurrentThreadId();
  SetEvent(g_crashed);
  WaitForSingleObject(g_written, INFINITE);
  // The process ends now, without the system's crash dialog.
  SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
  return EXCEPTION_CONTINUE_SEARCH;
}

// abort() ends the process without an exception: raise one for the filter.
void OnAbort(int) { RaiseException(kAbortException, EXCEPTION_NONCONTINUABLE, 0, nullptr); }

void CopyText(wchar_t* target, std::size_t size, const std::wstring& text) {
  const std::size_t length = std::min(text.size(), size - 1);
  std::wmemcpy(target, text.data(), length);
  target[length] = L'\0';
}

}  // namespace

void InstallCrashHandler(const std::filesystem::path& dumpDir, const std::string& name,
                         const std::string& version) {
  CopyText(g_dumpDir, MAX_PATH, dumpDir.wstring());
  const std::string prefix = name + "-" + version + "-";
  CopyText(g_dumpPrefix, MAX_PATH, std::filesystem::u8path(prefix).wstring());
  g_crashed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE writer = CreateThread(nullptr, 64 * 1024, DumpWriter, nullptr, 0, nullptr);
  if (g_crashed == nullptr || g_written == nullptr || writer == nullptr) return;
  CloseHandle(writer);
  SetUnhandledExceptionFilter(OnUnhandledException);
  std::signal(SIGABRT, OnAbort);
}

}  // namespace platform
