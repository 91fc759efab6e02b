// Shared libraries loaded at run time.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/library.h"

namespace platform {
namespace {

// Why a file or folder could have been changed by someone other than root
// or the service's own user; empty when it could not. A sticky folder of
// root's that anyone may write (/tmp) counts as safe where stickyAllowed:
// there nobody may rename or delete another's entries, ours included.
std::string Untrusted(const std::filesystem::path& path, bool stickyAllowed) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return path.string() + " cannot be examined";
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    return path.string() + " belongs to user " + std::to_string(info.st_uid) +
           ", neither root nor the service's user";
  }
  const bool rootSticky = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
  if (stickyAllowed && S_ISDIR(info.st_mode) && rootSticky) return {};
  if ((info.st_mode & S_IWOTH) != 0) return path.string() + " may be written by any user";
  if ((info.st_mode & S_IWGRP) != 0) return path.string() + " may be written by its group";
  return {};
}

// The folder holding the file, and every folder above it up to the root,
// must be safe; only above the file's own folder may one be a sticky folder.
std::string UntrustedFolders(const std::filesystem::path& folder) {
  std::string reason = Untrusted(folder, false);
  for (std::filesystem::path above = folder; reason.empty() && above != above.root_path();) {
    above = above.parent_path();
    reason = Untrusted(above, true);
  }
  return reason;
}

// path without symlinks, or empty with the reason.
std::filesystem::path RealPath(const std::filesystem::path& path, std::string* reason) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    *reason = errno == ENOENT ? "no such file" : path.string() + " cannot be resolved";
    return {};
  }
  std::filesystem::path result(real);
  free(real);
  return result;
}

// Whoever may write the folder holding a symlink on the way (the file's own
// name or a folder's) may point it elsewhere: each such folder, resolved,
// must be safe as well. Empty when all are.
std::string UntrustedLinks(const std::filesystem::path& path) {
  std::filesystem::path prefix = path.root_path();
  for (const std::filesystem::path& part : path.relative_path()) {
    prefix /= part;
    struct stat info {};
    if (lstat(prefix.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
    std::string reason;
    const std::filesystem::path holder = RealPath(prefix.parent_path(), &reason);
    if (!holder.empty()) reason = UntrustedFolders(holder);
    if (!reason.empty()) return reason;
  }
  return {};
}

// Another user who could write the file or any folder on its way could
// have put code of theirs there, to run as the service. Both the names as
// given and the file they lead to must be out of their reach. The file that
// is checked, with symlinks resolved, or empty with the reason.
std::filesystem::path TrustedFile(const std::filesystem::path& path, std::string* reason) {
  const std::filesystem::path file = RealPath(path, reason);
  if (file.empty()) return {};
  struct stat info {};
  if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *reason = file.string() + " is not a regular file";
    return {};
  }
  *reason = Untrusted(file, false);
  if (reason->empty()) *reason = UntrustedFolders(file.parent_path());
  if (reason->empty()) *reason = UntrustedLinks(path);
  return reason->empty() ? file : std::filesystem::path();
}

// dlerror gives the latest message and clears it, so call this once, right after the failure.
std::string LoaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown loader error";
}

}  // namespace

bool SharedLibrary::open(const std::filesystem::path& path, std::string* error) {
  close();
  if (!path.is_absolute()) {
    *error = "not an absolute path";
    return false;
  }
  const std::filesystem::path file = TrustedFile(path, error);
  if (file.empty()) return false;
  mHandle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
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

std::string SharedLibraryFileName(const std::string& name) { return "lib" + name + ".so"; }

}  // namespace platform
