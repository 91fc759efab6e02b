// Shared libraries loaded at run time.
#include <dlfcn.h>
#include <sys/stat.h>

#include "platform/platform.h"

namespace platform {
namespace {

// A file or folder that any user may change: what it holds cannot be trusted.
bool WritableByAnyone(const std::filesystem::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IWOTH) != 0;
}

// dlerror gives the latest message and clears it, so call this once, right after the failure.
std::string LoaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown loader error";
}

}  // namespace

bool SharedLibrary::open(const std::filesystem::path& path, std::string* error) {
  // The library held so far goes first: after a failed open none is loaded.
  close();
  // dlopen would look up a bare name in its search path instead of taking one definite file.
  if (!path.is_absolute()) {
    *error = "not an absolute path";
    return false;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    *error = "no such file";
    return false;
  }
  if (WritableByAnyone(path) || WritableByAnyone(path.parent_path())) {
    *error = "the file or its folder may be written by any user";
    return false;
  }
  // RTLD_NOW makes an unresolved function fail here, not at its first call; RTLD_LOCAL keeps the
  // library's symbols out of later libraries' lookups.
  mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (mHandle == nullptr) *error = LoaderError();
  return mHandle != nullptr;
}

void* SharedLibrary::symbol(const char* name, std::string* error) const {
  if (mHandle == nullptr) {
    *error = "library not loaded";
    return nullptr;
  }
  // Drops an older message, so that LoaderError reports this lookup.
  dlerror();
  void* address = dlsym(mHandle, name);
  if (address == nullptr) *error = LoaderError();
  return address;
}

// Addresses got from symbol() must not be used after this.
void SharedLibrary::close() {
  if (mHandle == nullptr) return;
  dlclose(mHandle);
  mHandle = nullptr;
}

void* LinkedSymbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

}  // namespace platform
