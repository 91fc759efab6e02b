// The log file writer: UTF-16LE files "<base>-YYYYMMDD-NN.log" in one folder,
// rotated by day and by size, pruned by age, free space and count.
// Any thread may write; a line never interleaves with another in the file.
// Logging never fails the caller: a file that cannot be opened is retried
// at the next line, and the echo still happens.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/files.h"

namespace liblog {

using EchoCallback = void (*)(int level, std::u16string_view line);

// Prints a finished line (CR LF included) on standard output, coloured by
// level when standard output is a terminal.
void ConsoleEcho(int level, std::u16string_view line);

// Free space on the log's disk at or below which old logs are pruned.
inline constexpr std::uint64_t kLowDiskSpace = std::uint64_t{1} << 30;

class CLogger {
 public:
  // A file above this size is closed and the next number begins.
  static constexpr std::uint64_t kMaxFileSize = 209715200;
  // A line before its CR LF holds at most this many UTF-16 units.
  static constexpr std::size_t kMaxLineUnits = 8189;

  // Files go into folder; env supplies the clock and the free-space figure.
  CLogger(std::filesystem::path folder, platform::Env* env);
  virtual ~CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // Closes the open file and takes name as base name (when not empty), then
  // continues the numbering from the highest number found in the folder.
  // Any thread: it takes the writer's mutex.
  void SetLogName(const std::string& name);
  // Writes "hh:mm:ss [Tag] message" CR LF, then echoes it. Level 1 is dropped
  // while the debug switch is off; a message too long for a line is cut.
  // Every record is one line: the message's C0 control characters are
  // written as \r, \n, \t or \xHH (a NUL as \x00).
  void Write(int level, std::u16string_view message);
  // Write for a UTF-8 message, NULs included (invalid sequences become
  // U+FFFD); an empty message is dropped. ASCII text goes into the line
  // without a conversion of its own.
  void WriteUtf8(int level, std::string_view message);

  // Settings read by every line without a lock: set them from the thread
  // that creates the writer, before any other thread may log.
  void SetEcho(EchoCallback echo) { mEcho = echo; }
  void SetDebug(bool on) { mDebug = on; }
  void SetRetentionDays(int days) { mRetentionDays = days; }

  // The number and path of the current file. Any thread.
  std::uint32_t FileNumber();
  std::filesystem::path CurrentPath();

 private:
  // Builds and writes the line from wide text, or from ascii when not empty.
  void WriteLine(int level, std::u16string_view wide, std::string_view ascii);
  // One wall-clock reading per line: seconds since 1970 and its local time.
  void AppendText(std::u16string_view text, std::int64_t seconds, const std::tm& now);
  bool CheckLogFile(std::int64_t seconds, const std::tm& now);  // mutex held
  void RemoveOldLogs(std::int64_t seconds, const std::tm& today);  // mutex held
  std::uint32_t FindLastIndex();  // mutex held
  void CloseFile();  // mutex held
  bool OpenFile(const std::tm& now);  // mutex held

  std::filesystem::path mFolder;
  platform::Env* mEnv;
  std::mutex mMutex;
  platform::AppendFile mFile;
  std::tm mFileDate{};
  std::string mBaseName = "liblog";
  std::filesystem::path mCurrentPath;
  EchoCallback mEcho = ConsoleEcho;
  bool mDebug = false;
  int mRetentionDays = 7;
  std::uint32_t mFileNumber = 0;
  std::int64_t mLastSizeCheck = -1;  // wall-clock seconds; -1 before the first check
};

// Parses "<base>-YYYYMMDD-NN.log"; false when name does not fit.
struct LogFileName {
  int year = 0;
  int month = 0;
  int day = 0;
  std::uint32_t number = 0;
};
bool ParseLogFileName(std::string_view name, std::string_view base, LogFileName* out);

}  // namespace liblog
