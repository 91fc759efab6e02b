#include "liblog/clogger.h"

#include <cstdio>
#include <vector>

#include "base/text.h"
#include "platform/platform.h"

namespace liblog {
namespace {

constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
constexpr std::uint64_t kLowDiskSpace = std::uint64_t{1} << 30;
constexpr std::int64_t kSizeCheckSeconds = 10;
constexpr std::uint32_t kKeptFilesToday = 4;

static_assert(sizeof(char16_t) == 2, "log files are UTF-16");

std::int64_t Seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

bool SameDate(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

const char* LevelPrefix(int level) {
  switch (level) {
    case 1: return "%02d:%02d:%02d [Debug] ";
    case 2: return "%02d:%02d:%02d [Info] ";
    case 3: return "%02d:%02d:%02d [Warning] ";
    case 4: return "%02d:%02d:%02d [Error] ";
    default: return "%02d:%02d:%02d ";
  }
}

// Cuts text to at most limit units without splitting a surrogate pair.
std::u16string_view CutToFit(std::u16string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  if (limit > 0 && text[limit - 1] >= 0xD800 && text[limit - 1] <= 0xDBFF) --limit;
  return text.substr(0, limit);
}

bool ReadDigits(std::string_view& text, std::size_t minimum, std::size_t maximum,
                std::uint64_t* value) {
  std::size_t count = 0;
  *value = 0;
  while (count < text.size() && count < maximum && text[count] >= '0' && text[count] <= '9') {
    *value = *value * 10 + static_cast<std::uint64_t>(text[count] - '0');
    ++count;
  }
  text.remove_prefix(count);
  return count >= minimum;
}

bool Expect(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

const char* EchoColour(int level) {
  switch (level) {
    case 1: return "\x1b[96m";
    case 2: return "\x1b[92m";
    case 3: return "\x1b[93m";
    case 4: return "\x1b[91m";
    default: return "\x1b[37m";
  }
}

}  // namespace

bool ParseLogFileName(std::string_view name, std::string_view base, LogFileName* out) {
  std::uint64_t date = 0;
  std::uint64_t number = 0;
  if (!Expect(name, base) || !Expect(name, "-") || !ReadDigits(name, 8, 8, &date) ||
      !Expect(name, "-") || !ReadDigits(name, 1, 9, &number) || name != ".log") {
    return false;
  }
  out->year = static_cast<int>(date / 10000);
  out->month = static_cast<int>(date / 100 % 100);
  out->day = static_cast<int>(date % 100);
  out->number = static_cast<std::uint32_t>(number);
  return true;
}

void ConsoleEcho(int level, std::u16string_view line) {
  static std::mutex consoleMutex;
  std::string text = WideToUtf8(line);
  std::lock_guard<std::mutex> hold(consoleMutex);
  if (platform::StdoutIsTerminal()) {
    // Colour the text only, so the line end leaves the terminal plain.
    const std::size_t end = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0
                                ? text.size() - 2
                                : text.size();
    text = EchoColour(level) + text.substr(0, end) + "\x1b[0m" + text.substr(end);
  }
  platform::WriteStdout(text);
}

CLogger::CLogger(std::filesystem::path folder, platform::Env* env)
    : mFolder(std::move(folder)), mEnv(env) {}

CLogger::~CLogger() {
  std::lock_guard<std::mutex> hold(mMutex);
  CloseFile();
}

void CLogger::SetLogName(const std::string& name) {
  std::lock_guard<std::mutex> hold(mMutex);
  if (!name.empty()) {
    CloseFile();
    mBaseName = name;
  }
  mFileNumber = FindLastIndex();
}

std::uint32_t CLogger::FileNumber() {
  std::lock_guard<std::mutex> hold(mMutex);
  return mFileNumber;
}

std::filesystem::path CLogger::CurrentPath() {
  std::lock_guard<std::mutex> hold(mMutex);
  return mCurrentPath;
}

void CLogger::Write(int level, std::u16string_view message) {
  if (level == 1 && !mDebug) return;
  const std::int64_t seconds = Seconds(mEnv->wallNow());
  const std::tm now = mEnv->localTime(static_cast<std::time_t>(seconds));
  char prefix[32];
  int length = std::snprintf(prefix, sizeof prefix, LevelPrefix(level), now.tm_hour, now.tm_min,
                             now.tm_sec);
  std::u16string line(prefix, prefix + length);
  line += CutToFit(message, kMaxLineUnits - line.size());
  line += u"\r\n";
  AppendText(line, seconds, now);
  if (mEcho != nullptr) mEcho(level, line);
}

void CLogger::WriteText(std::u16string_view text) {
  const std::int64_t seconds = Seconds(mEnv->wallNow());
  AppendText(text, seconds, mEnv->localTime(static_cast<std::time_t>(seconds)));
}

void CLogger::AppendText(std::u16string_view text, std::int64_t seconds, const std::tm& now) {
  std::lock_guard<std::mutex> hold(mMutex);
  if (!CheckLogFile(seconds, now)) return;
  std::fwrite(text.data(), sizeof(char16_t), text.size(), mFile);
  std::fflush(mFile);
}

bool CLogger::CheckLogFile(std::int64_t seconds, const std::tm& now) {
  if (mFile != nullptr && !SameDate(now, mFileDate)) {
    CloseFile();
    mFileNumber = 0;
  }
  if (mLastSizeCheck < 0) mLastSizeCheck = seconds;
  if (seconds - mLastSizeCheck > kSizeCheckSeconds) {
    std::error_code error;
    std::uint64_t size = mFile != nullptr ? std::filesystem::file_size(mCurrentPath, error) : 0;
    if (mFile != nullptr && !error && (size >= kFourGiB || size > kMaxFileSize)) {
      CloseFile();
      ++mFileNumber;
    }
    mLastSizeCheck = seconds;
  }
  if (mFile != nullptr) return true;
  RemoveOldLogs(seconds, now);
  return OpenFile(now);
}

bool CLogger::OpenFile(const std::tm& now) {
  std::error_code error;
  std::filesystem::create_directories(mFolder, error);
  char name[300];
  std::snprintf(name, sizeof name, "%s-%04d%02d%02d-%02u.log", mBaseName.c_str(),
                now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, mFileNumber);
  mCurrentPath = mFolder / name;
  // Mark the file (created when missing, content kept) with the byte order
  // mark, then append: another process writing the same file, such as a
  // second instance on its way out, never overwrites our lines.
  if (std::FILE* created = std::fopen(mCurrentPath.c_str(), "ab")) std::fclose(created);
  std::FILE* marking = std::fopen(mCurrentPath.c_str(), "r+b");
  if (marking == nullptr) return false;
  static constexpr unsigned char kByteOrderMark[] = {0xFF, 0xFE};
  std::fwrite(kByteOrderMark, 1, sizeof kByteOrderMark, marking);
  std::fclose(marking);
  mFile = std::fopen(mCurrentPath.c_str(), "ab");
  if (mFile == nullptr) return false;
  mFileDate = now;
  return true;
}

void CLogger::CloseFile() {
  if (mFile != nullptr) std::fclose(mFile);
  mFile = nullptr;
}

std::uint32_t CLogger::FindLastIndex() {
  std::uint32_t last = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(mFolder, error), end; !error && it != end;
       it.increment(error)) {
    LogFileName parsed;
    if (!it->is_directory(error) &&
        ParseLogFileName(it->path().filename().string(), mBaseName, &parsed) &&
        parsed.number > last) {
      last = parsed.number;
    }
  }
  return last;
}

void CLogger::RemoveOldLogs(std::int64_t seconds, const std::tm& today) {
  const auto freeSpace = mEnv->freeDiskSpace(mFolder.parent_path());
  const bool lowSpace = freeSpace && *freeSpace <= kLowDiskSpace;
  const std::int64_t cutOff = seconds - std::int64_t{mRetentionDays} * 24 * 3600;

  std::vector<std::filesystem::path> doomed;
  std::error_code error;
  for (std::filesystem::directory_iterator it(mFolder, error), end; !error && it != end;
       it.increment(error)) {
    LogFileName file;
    if (it->is_directory(error) ||
        !ParseLogFileName(it->path().filename().string(), mBaseName, &file) || file.year < 1900 ||
        file.month < 1) {
      continue;
    }
    const bool isToday = file.year == today.tm_year + 1900 && file.month == today.tm_mon + 1 &&
                         file.day == today.tm_mday;
    bool remove;
    if (mEnv->localMidnight(file.year, file.month, file.day) < cutOff) {
      remove = true;
    } else if (file.number == 0) {
      remove = false;
    } else if (isToday) {
      remove = static_cast<std::uint32_t>(mFileNumber - file.number) >= kKeptFilesToday;
    } else {
      remove = lowSpace;
    }
    if (remove) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, error);
    std::filesystem::remove(path, error);
  }
}

}  // namespace liblog
