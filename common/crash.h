// Build identity and crash reports of the running program.
#pragma once

// Installs the handler that writes dump/<name>-<version>-YYYYMMDD-HHMMSS.dmp
// beside the program when it crashes.
void InstallCrashDumpFilter();

// Logs the MD5 digest and version of the program file "kqchadapter64" in the
// program directory; nothing when that file is not there.
void LogBuildIdentity();
