// The crash report written when the process dies of a fault: a report file
// on POSIX (posix_crash.cpp), a minidump on Windows (windows_crash.cpp).
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Writes a crash report into dumpDir when the process dies from SIGSEGV,
// SIGBUS, SIGFPE, SIGILL or SIGABRT, then lets the signal end the process.
// On Windows the report is a minidump (normal type) written by the
// unhandled-exception filter, also for abort(). The report file is
// <name>-<version>-YYYYMMDD-HHMMSS.dmp in local time. Call once at start;
// everything the handler needs is prepared here.
void InstallCrashHandler(const std::filesystem::path& dumpDir, const std::string& name,
                         const std::string& version);

}  // namespace platform
