// Windows platform of the launcher. The launcher shares nothing with the
// service, so it uses the system's headers directly instead of platform/.
// windows.h comes first: the others build on it.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include "launcher/launcher.h"

namespace launcher {
namespace {

// Local namespace on purpose: one launcher per logged-on desktop.
constexpr char kMutexName[] = "kqvoice64_single_instance";
constexpr INT_PTR kLastShellError = 32;

class OwnedMutex final : public InstanceClaim {
 public:
  explicit OwnedMutex(HANDLE mutex) : mMutex(mutex) {}
  ~OwnedMutex() override { CloseHandle(mMutex); }
  OwnedMutex(const OwnedMutex&) = delete;
  OwnedMutex& operator=(const OwnedMutex&) = delete;

 private:
  HANDLE mMutex;
};

class Snapshot final {
 public:
  Snapshot() : mHandle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {}
  ~Snapshot() {
    if (valid()) CloseHandle(mHandle);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  bool valid() const { return mHandle != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return mHandle; }

 private:
  HANDLE mHandle;
};

// Byte by byte: the name is expected to be ASCII.
std::wstring Widen(const std::string& text) {
  std::wstring wide;
  for (unsigned char byte : text) wide.push_back(static_cast<wchar_t>(byte));
  return wide;
}

}  // namespace

ClaimResult ClaimSingleInstance() {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, kMutexName);
  if (mutex == nullptr) {
    // Access is denied to a mutex of that name that exists already, made by
    // a launcher with higher rights.
    const bool exists = GetLastError() == ERROR_ACCESS_DENIED;
    return {exists ? ClaimResult::Outcome::HeldElsewhere : ClaimResult::Outcome::Failed, nullptr};
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return {ClaimResult::Outcome::HeldElsewhere, nullptr};
  }
  return {ClaimResult::Outcome::Claimed, std::make_unique<OwnedMutex>(mutex)};
}

LauncherSettings DefaultSettings() { return LauncherSettings{"kqvoice.exe", ""}; }

bool IsProcessRunning(const std::string& fileName) {
  const std::wstring wanted = Widen(fileName);
  Snapshot snapshot;
  if (!snapshot.valid()) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.handle(), &entry); more;
       more = Process32NextW(snapshot.handle(), &entry)) {
    if (lstrcmpiW(entry.szExeFile, wanted.c_str()) == 0) return true;
  }
  return false;
}

// The shell's "runas" verb asks for elevation itself, so voice_elevation has
// no use here. No error box: the launcher never shows a message.
bool StartVoiceProgram(const LauncherSettings& settings) {
  if (settings.voiceProgram.empty()) return false;
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.lpVerb = "runas";
  info.lpFile = settings.voiceProgram.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExA(&info)) return false;
  return reinterpret_cast<INT_PTR>(info.hInstApp) > kLastShellError;
}

void StayResident() {
  for (;;) Sleep(1000);
}

}  // namespace launcher
