// Crash reports. The handler runs on a damaged process, so it uses only
// async-signal-safe calls and data prepared when it was installed.
#include "platform/crash.h"
#include "platform/files.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

char g_dumpDir[4096];
char g_dumpPrefix[512];  // "<name>-<version>-"
long g_utcOffset = 0;    // seconds east of UTC when the handler was installed

class Writer {
 public:
  explicit Writer(int fd) : mFd(fd) {}
  void text(const char* text) { raw(text, std::strlen(text)); }
  void number(unsigned long long value, unsigned base = 10, int width = 1) {
    char digits[32];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0 || count < width);
    while (count > 0) raw(&digits[--count], 1);
  }
  void raw(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t written = write(mFd, data, size);
      if (written <= 0) return;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

 private:
  int mFd;
};

// Days since 1970-01-01 to a civil date, without the non-reentrant libc calls.
void CivilFromDays(long long days, int* year, unsigned* month, unsigned* day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2));
}

// Builds dir/<prefix>YYYYMMDD-HHMMSS.dmp into path.
void BuildDumpPath(char* path, std::size_t size) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long long local = now.tv_sec + g_utcOffset;
  long long days = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  long long second = local - days * 86400;
  int year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  char stamp[32];
  char* out = stamp;
  auto put = [&out](long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out += width;
  };
  put(year, 4), put(month, 2), put(day, 2), *out++ = '-';
  put(second / 3600, 2), put(second / 60 % 60, 2), put(second % 60, 2);
  *out = '\0';
  path[0] = '\0';
  std::size_t used = 0;
  const char* parts[] = {g_dumpDir, "/", g_dumpPrefix, stamp, ".dmp"};
  for (const char* part : parts) {
    std::size_t length = std::strlen(part);
    if (used + length + 1 > size) return;
    std::memcpy(path + used, part, length + 1);
    used += length;
  }
}

void CopyMaps(Writer& out) {
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char buffer[4096];
  ssize_t got;
  while ((got = read(maps, buffer, sizeof buffer)) > 0) out.raw(buffer, static_cast<std::size_t>(got));
  close(maps);
}

void OnCrash(int signal, siginfo_t* info, void*) {
  char path[sizeof g_dumpDir + sizeof g_dumpPrefix + 32];
  BuildDumpPath(path, sizeof path);
  // A report shows memory addresses and what the process was doing: private.
  mkdir(g_dumpDir, kPrivateFolderMode);
  int fd = path[0] != '\0'
               ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode)
               : -1;
  if (fd >= 0) {
    Writer out(fd);
    out.text("signal: "), out.number(static_cast<unsigned>(signal));
    out.text("\ncode: "), out.number(static_cast<unsigned>(info->si_code));
    out.text("\nfault address: 0x"), out.number(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
    out.text("\nprocess: "), out.number(static_cast<unsigned>(getpid()));
    out.text("\n\nbacktrace of the crashing thread:\n");
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
    out.text("\nmaps:\n");
    CopyMaps(out);
    close(fd);
  }
  // The handler was reset to the default action; the signal ends the process
  // as soon as the handler returns (or the faulting instruction runs again).
  raise(signal);
}

void CopyText(char* target, std::size_t size, const std::string& text) {
  std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

}  // namespace

void InstallCrashHandler(const std::filesystem::path& dumpDir, const std::string& name,
                         const std::string& version) {
  CopyText(g_dumpDir, sizeof g_dumpDir, dumpDir.string());
  CopyText(g_dumpPrefix, sizeof g_dumpPrefix, name + "-" + version + "-");
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  g_utcOffset = local.tm_gmtoff;
  // A folder an earlier version made readable for everyone.
  NarrowToMode(dumpDir, kPrivateFolderMode);

  // The first backtrace call loads libgcc; do it now, not inside the handler.
  void* frame[1];
  backtrace(frame, 1);

  static char alternateStack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

}  // namespace platform
