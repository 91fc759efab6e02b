// Shared libraries loaded at run time: the billing SDK's DLL, so that a
// machine without the vendor's library still runs the other platforms.
#include <windows.h>
#include <psapi.h>

#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/windows_text.h"

namespace platform {
namespace {

// Only the file's own folder (for the DLLs it needs) and System32: neither
// the current folder nor PATH can put another library in its way.
constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// The system's text for error, without its line end; the number when it has none.
std::string SystemErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
  LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' ||
                           wide.back() == L'.')) {
    wide.pop_back();
  }
  const std::string number = "error " + std::to_string(error);
  return wide.empty() ? number : WideToUtf8(wide) + " (" + number + ")";
}

// The same words as on POSIX for the cases a technician meets most.
std::string MissingReason(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return "no such file";
    return path.string() + " cannot be examined: " + SystemErrorText(error);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return path.string() + " is not a regular file";
  return {};
}

}  // namespace

bool SharedLibrary::open(const std::filesystem::path& path, std::string* error) {
  close();
  if (!path.is_absolute()) {
    *error = "not an absolute path";
    return false;
  }
  *error = MissingReason(path);
  if (!error->empty()) return false;
  mHandle = LoadLibraryExW(path.wstring().c_str(), nullptr, kLoadFlags);
  if (mHandle == nullptr) *error = SystemErrorText(GetLastError());
  return mHandle != nullptr;
}

void* SharedLibrary::symbol(const char* name, std::string* error) const {
  if (mHandle == nullptr) {
    *error = "library not loaded";
    return nullptr;
  }
  FARPROC address = GetProcAddress(static_cast<HMODULE>(mHandle), name);
  if (address == nullptr) *error = std::string("no function ") + name;
  return reinterpret_cast<void*>(address);
}

void SharedLibrary::close() {
  if (mHandle == nullptr) return;
  FreeLibrary(static_cast<HMODULE>(mHandle));
  mHandle = nullptr;
}

// Every module the process has, the program first: what the dynamic linker's
// default scope is on POSIX.
void* LinkedSymbol(const char* name) {
  const HANDLE process = GetCurrentProcess();
  std::vector<HMODULE> modules(64);
  DWORD needed = 0;
  while (EnumProcessModules(process, modules.data(),
                            static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed) != 0 &&
         needed > modules.size() * sizeof(HMODULE)) {
    modules.resize(needed / sizeof(HMODULE));
  }
  modules.resize(needed / sizeof(HMODULE));
  for (const HMODULE module : modules) {
    if (FARPROC address = GetProcAddress(module, name)) return reinterpret_cast<void*>(address);
  }
  return nullptr;
}

std::string SharedLibraryFileName(const std::string& name) { return name + ".dll"; }

}  // namespace platform
