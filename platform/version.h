// Reading a program file's version: the ELF note of version_note.h on
// Linux (posix_version.cpp), the version resource on Windows
// (windows_version.cpp). Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Version "a.b.c.d" embedded in an executable's version note (the product
// version of its version resource on Windows); "0.0.0.0" when the file has
// none or cannot be read. A relative path is taken from the program
// directory.
std::string GetFileVersionText(const std::filesystem::path& file);

}  // namespace platform
