#include "liblog/clogger.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/files.h"

namespace liblog {
namespace {

constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
constexpr std::int64_t kSizeCheckSeconds = 10;
constexpr std::uint32_t kKeptFilesToday = 4;

static_assert(sizeof(char16_t) == 2, "log files are UTF-16");

std::int64_t Seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

bool SameDate(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// A level outside 1 to 4 gets an empty tag; its line is still written.
std::u16string_view LevelTag(int level) {
  switch (level) {
    case 1: return u"[Debug] ";
    case 2: return u"[Info] ";
    case 3: return u"[Warning] ";
    case 4: return u"[Error] ";
    default: return u"";
  }
}

// The local time of one wall-clock second, kept per thread and per env:
// every line reads the clock, but converts it only when the second changed.
const std::tm& LocalTimeOf(platform::Env* env, std::int64_t seconds) {
  // The caller gets a reference to cachedTime, which this thread's next call with another second
  // or env overwrites; WriteLine keeps a copy.
  thread_local const platform::Env* cachedEnv = nullptr;
  thread_local std::int64_t cachedSeconds = -1;
  thread_local std::tm cachedTime{};
  if (env != cachedEnv || seconds != cachedSeconds) {
    cachedTime = env->localTime(static_cast<std::time_t>(seconds));
    cachedEnv = env;
    cachedSeconds = seconds;
  }
  return cachedTime;
}

// "hh:mm:ss " into out; returns the units written. Fields of a local time
// have two digits.
std::size_t PutClock(const std::tm& now, char16_t* out) {
  const int parts[] = {now.tm_hour, now.tm_min, now.tm_sec};
  const char16_t separators[] = {u':', u':', u' '};
  std::size_t length = 0;
  for (int i = 0; i < 3; ++i) {
    // The remainder holds each part to two digits, so the clock takes 9 units: 7, 5, 9 gives
    // "07:05:09 ".
    const int part = parts[i] % 100;
    out[length++] = static_cast<char16_t>(u'0' + part / 10);
    out[length++] = static_cast<char16_t>(u'0' + part % 10);
    out[length++] = separators[i];
  }
  return length;
}

// The escape of a C0 control character: \r, \n, \t, else \xHH.
struct Escape {
  char16_t units[4];
  std::size_t length;
};

Escape EscapeOf(char16_t c) {
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  switch (c) {
    case u'\r': return {{u'\\', u'r'}, 2};
    case u'\n': return {{u'\\', u'n'}, 2};
    case u'\t': return {{u'\\', u't'}, 2};
    default: return {{u'\\', u'x', kHex[c >> 4], kHex[c & 0xF]}, 4};
  }
}

// Copies text (ASCII or UTF-16 units) into out, at most room units, with
// every C0 control character escaped, so that a record is one line
// whatever it holds: no CR or LF forges another, no NUL cuts it short.
// Stops before a unit or an escape that would not fit whole and never
// splits a surrogate pair; returns the units written.
template <typename Unit>
std::size_t PutEscaped(std::basic_string_view<Unit> text, char16_t* out, std::size_t room) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<char16_t>(static_cast<std::make_unsigned_t<Unit>>(text[i]));
    if (c >= 0x20) {
      const std::size_t need = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() ? 2 : 1;
      if (length + need > room) break;
      out[length++] = c;
    } else {
      const Escape escape = EscapeOf(c);
      if (length + escape.length > room) break;
      std::copy_n(escape.units, escape.length, out + length);
      length += escape.length;
    }
  }
  return length;
}

// The digits read are taken off text even when there are too few of them. Nine digits, the most a
// caller here asks for, still fit 32 bits.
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
  // substr clamps to the text's end, so a text shorter than literal compares unequal instead of
  // reading past it.
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

std::uint16_t EchoColour(int level) {
  switch (level) {
    case 1: return platform::kColourBrightCyan;
    case 2: return platform::kColourBrightGreen;
    case 3: return platform::kColourYellow;
    case 4: return platform::kColourBrightRed;
    default: return platform::kColourGrey;
  }
}

}  // namespace

bool ParseLogFileName(std::string_view name, std::string_view base, LogFileName* out) {
  std::uint64_t date = 0;
  std::uint64_t number = 0;
  // Each step consumes what it matched, so only ".log" may be left. A ninth date digit fails at
  // the dash that must follow, while the number may outgrow two digits, as "%02u" in OpenFile lets
  // it.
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
  // One mutex for all loggers in the process, since WriteStdoutInColour leaves it to its callers
  // to take turns.
  static std::mutex consoleMutex;
  const std::string text = WideToUtf8(line);
  std::lock_guard<std::mutex> hold(consoleMutex);
  platform::WriteStdoutInColour(EchoColour(level), text);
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
    // The old file is closed first, so the next line opens one under the new name; FindLastIndex
    // below already searches with that name.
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
  WriteLine(level, message, {});
}

void CLogger::WriteUtf8(int level, std::string_view message) {
  if (level == 1 && !mDebug) return;
  const bool ascii = std::all_of(message.begin(), message.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    if (!message.empty()) WriteLine(level, {}, message);
    return;
  }
  const std::u16string wide = Utf8ToWideWithNuls(message);
  if (!wide.empty()) WriteLine(level, wide, {});
}

void CLogger::WriteLine(int level, std::u16string_view wide, std::string_view ascii) {
  const std::int64_t seconds = Seconds(mEnv->wallNow());
  const std::tm now = LocalTimeOf(mEnv, seconds);
  // The line is built on the stack: no allocation per line.
  char16_t line[kMaxLineUnits + 3];
  std::size_t length = PutClock(now, line);
  const std::u16string_view tag = LevelTag(level);
  tag.copy(line + length, tag.size());
  length += tag.size();
  // One pass over the message, escaping as it copies: no copy of its own.
  const std::size_t room = kMaxLineUnits - length;
  length += ascii.empty() ? PutEscaped(wide, line + length, room) : PutEscaped(ascii, line + length, room);
  line[length++] = u'\r';
  line[length++] = u'\n';
  const std::u16string_view finished(line, length);
  AppendText(finished, seconds, now);
  if (mEcho != nullptr) mEcho(level, finished);
}

void CLogger::AppendText(std::u16string_view text, std::int64_t seconds, const std::tm& now) {
  // Held over both check and append, so no other thread can rotate the file between them.
  std::lock_guard<std::mutex> hold(mMutex);
  if (!CheckLogFile(seconds, now)) return;
  // One write per line, straight to the file: a line that returned is in
  // the file whatever becomes of the process.
  mFile.append(text.data(), text.size() * sizeof(char16_t));
}

bool CLogger::CheckLogFile(std::int64_t seconds, const std::tm& now) {
  if (mFile.isOpen() && !SameDate(now, mFileDate)) {
    CloseFile();
    mFileNumber = 0;
  }
  // The first line only starts the interval. With 10 seconds as the limit, a check comes at the
  // earliest 11 seconds later, so a file can grow past kMaxFileSize in between.
  if (mLastSizeCheck < 0) mLastSizeCheck = seconds;
  if (seconds - mLastSizeCheck > kSizeCheckSeconds) {
    std::error_code error;
    std::uint64_t size = mFile.isOpen() ? std::filesystem::file_size(mCurrentPath, error) : 0;
    // On failure file_size returns the largest possible value, so without the test of error a
    // failed query would rotate the file.
    if (mFile.isOpen() && !error && (size >= kFourGiB || size > kMaxFileSize)) {
      CloseFile();
      ++mFileNumber;
    }
    mLastSizeCheck = seconds;
  }
  if (mFile.isOpen()) return true;
  // Reached only with no file open, so pruning runs at each rotation and again at each retry after
  // a failed open.
  RemoveOldLogs(seconds, now);
  return OpenFile(now);
}

bool CLogger::OpenFile(const std::tm& now) {
  // A folder that cannot be made shows as a file that cannot be opened.
  std::error_code error;
  platform::CreatePrivateFolders(mFolder, &error);
  char name[300];
  std::snprintf(name, sizeof name, "%s-%04d%02d%02d-%02u.log", mBaseName.c_str(),
                now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, mFileNumber);
  // Set before the open, so CurrentPath also names a file that could not be opened.
  mCurrentPath = mFolder / name;
  // Open (created private when missing, content kept), mark the file with
  // the byte order mark, then append: another process writing the same
  // file, such as a second instance on its way out, never overwrites our
  // lines.
  if (!mFile.open(mCurrentPath)) return false;
  // The stream takes the path in the system's own form (UTF-16 on Windows).
  std::fstream marking(mCurrentPath, std::ios::in | std::ios::out | std::ios::binary);
  if (!marking) {
    // Closed again so that the next line finds no open file and retries.
    mFile.close();
    return false;
  }
  // The mark lands at offset 0, so a file that already has it gets the same two bytes again.
  static constexpr char kByteOrderMark[] = {'\xFF', '\xFE'};
  marking.write(kByteOrderMark, sizeof kByteOrderMark);
  marking.close();
  mFileDate = now;
  return true;
}

void CLogger::CloseFile() { mFile.close(); }

// Looks at the numbers of every date, so the count can continue from an earlier day's file. A
// missing folder gives 0.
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
  // An unknown free-space figure does not count as low; exactly 1 GiB does. The parent is queried
  // because OpenFile may not have made the folder yet.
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
    // Age goes first, so even number 0 is removed once too old. With 7 days kept, at noon the
    // cut-off is noon a week ago: a file dated that day began 12 hours earlier and goes, one dated
    // a day later stays.
    if (mEnv->localMidnight(file.year, file.month, file.day) < cutOff) {
      remove = true;
    } else if (file.number == 0) {
      remove = false;
    } else if (isToday) {
      // With current number 6, file 2 gives 4 and goes, while 3 to 6 stay.
      remove = static_cast<std::uint32_t>(mFileNumber - file.number) >= kKeptFilesToday;
    } else {
      remove = lowSpace;
    }
    if (remove) doomed.push_back(it->path());
  }
  // Deleted only after the scan, because removing entries during it leaves open what the iterator
  // still reports.
  for (const auto& path : doomed) {
    // A read-only file may refuse deletion on Windows, so write permission is added first. Errors
    // are passed over; a file that stays is tried again at the next pruning.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, error);
    std::filesystem::remove(path, error);
  }
}

}  // namespace liblog
