// kqprobe.exe: what another local Windows program sees of the service, for
// the end-to-end tests that run the Windows program under Wine. The test
// harness runs it in the same Wine prefix and reads its one line of output.
//
//   kqprobe marker        "absent", or "present <the 8 bytes as a signed number>"
//                         for the single-instance section
//   kqprobe connection    "absent", or "present signalled|unsignalled" for the
//                         billing connection event
//   kqprobe pid <file>    the process ids whose image is <file>, one a line
//   kqprobe crash <pid>   makes a thread of <pid> fault at address zero, as a
//                         crash of the program would; "started"
//
// Exit code 0 when the question was answered, 1 when it could not be (the
// reason on standard error), 2 for a wrong command line.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t kInstanceMarker[] = L"Global\\KQ{8C0A3D47-CD33-4316-8A22-A9071F171EDD}";
constexpr wchar_t kConnectionMarker[] = L"Global\\ChargeConn";

int Fail(const char* what) {
  std::fprintf(stderr, "%s failed: error %lu\n", what, GetLastError());
  return 1;
}

int Marker() {
  HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, kInstanceMarker);
  if (section == nullptr) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return Fail("OpenFileMapping");
    std::printf("absent\n");
    return 0;
  }
  const void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(std::int64_t));
  if (view == nullptr) {
    const int result = Fail("MapViewOfFile");
    CloseHandle(section);
    return result;
  }
  std::int64_t value = 0;
  std::memcpy(&value, view, sizeof value);
  UnmapViewOfFile(view);
  CloseHandle(section);
  std::printf("present %lld\n", static_cast<long long>(value));
  return 0;
}

int Connection() {
  // Only the right to wait: what every local program is granted.
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kConnectionMarker);
  if (event == nullptr) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return Fail("OpenEvent");
    std::printf("absent\n");
    return 0;
  }
  const DWORD state = WaitForSingleObject(event, 0);
  CloseHandle(event);
  if (state == WAIT_FAILED) return Fail("WaitForSingleObject");
  std::printf("present %s\n", state == WAIT_OBJECT_0 ? "signalled" : "unsignalled");
  return 0;
}

std::wstring Widen(const char* text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
  wide.resize(static_cast<std::size_t>(size) - 1);
  return wide;
}

// Full image path of a process; empty when it cannot be read.
std::wstring ImageOf(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  wchar_t path[MAX_PATH * 4];
  DWORD size = MAX_PATH * 4;
  const bool ok = QueryFullProcessImageNameW(process, 0, path, &size) != 0;
  CloseHandle(process);
  return ok ? std::wstring(path, size) : std::wstring();
}

int ProcessIds(const char* file) {
  wchar_t full[MAX_PATH * 4];
  if (GetFullPathNameW(Widen(file).c_str(), MAX_PATH * 4, full, nullptr) == 0) {
    return Fail("GetFullPathName");
  }
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Fail("CreateToolhelp32Snapshot");
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    const std::wstring image = ImageOf(entry.th32ProcessID);
    if (!image.empty() && _wcsicmp(image.c_str(), full) == 0) {
      std::printf("%lu\n", entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return 0;
}

int Crash(const char* pidText) {
  const DWORD pid = std::strtoul(pidText, nullptr, 10);
  HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                   PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                               FALSE, pid);
  if (process == nullptr) return Fail("OpenProcess");
  // A thread that starts at address zero faults at once, in the process's
  // own context, so its unhandled-exception filter sees it.
  HANDLE thread = CreateRemoteThread(process, nullptr, 0, nullptr, nullptr, 0, nullptr);
  const int result = thread == nullptr ? Fail("CreateRemoteThread") : 0;
  if (thread != nullptr) CloseHandle(thread);
  CloseHandle(process);
  if (result == 0) std::printf("started\n");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "marker" && argc == 2) return Marker();
  if (command == "connection" && argc == 2) return Connection();
  if (command == "pid" && argc == 3) return ProcessIds(argv[2]);
  if (command == "crash" && argc == 3) return Crash(argv[2]);
  std::fprintf(stderr, "usage: kqprobe marker | connection | pid <file> | crash <pid>\n");
  return 2;
}
