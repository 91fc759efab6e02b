// The running program: its file, its folder and the suffix of program files.
// POSIX in posix_program.cpp, Windows in windows_program.cpp. Any thread.
#pragma once

#include <filesystem>

namespace platform {

// What the system appends to a program's name to make its file name.
#ifdef _WIN32
inline constexpr char kProgramFileSuffix[] = ".exe";
#else
inline constexpr char kProgramFileSuffix[] = "";
#endif

// The running program file (/proc/self/exe; the module file name on Windows).
std::filesystem::path ProgramFile();
// The program directory: KQCHADAPTER_HOME when set, else the program file's folder.
std::filesystem::path ProgramDirectory();

}  // namespace platform
