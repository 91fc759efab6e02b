// Loading a shared library from one trusted file and looking up symbols
// (posix_library.cpp, windows_library.cpp).
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// A shared library loaded from one file, unloaded with the object. Only the
// file named is loaded: no search path is consulted, so nobody can put
// another library in its way (on Windows the DLLs it needs come from its own
// folder and System32 only). One owner; not thread-safe.
class SharedLibrary final {
 public:
  SharedLibrary() = default;
  ~SharedLibrary() { close(); }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the file at the absolute path, binding all its symbols now. False
  // with error set to the reason when the path is relative, there is no
  // such file, another user could have put the file there, or the system
  // cannot load it. Symlinks are followed to the real file; that file, every
  // folder from it up to the root and every folder that holds a symlink on
  // the way must belong to root or the process's effective user and be
  // writable by no one else, but for a sticky folder of root's above the
  // file's own folder (such as /tmp). On Windows the folder's access list
  // is the installer's to set; no owner is checked.
  bool open(const std::filesystem::path& path, std::string* error);
  // The address of an exported function; null with error set when the
  // library has none of that name or is not loaded.
  void* symbol(const char* name, std::string* error) const;
  void close();
  bool loaded() const { return mHandle != nullptr; }

 private:
  void* mHandle = nullptr;
};
// The address of a function the program already has, its own or one of a
// library it was linked against; null when there is none of that name.
// Nothing is loaded.
void* LinkedSymbol(const char* name);
// The file name of the shared library called name: "libname.so", "name.dll".
std::string SharedLibraryFileName(const std::string& name);

}  // namespace platform
