// The thin layer between the service and the operating system. Everything
// that needs a system header lives behind these declarations; the POSIX
// implementation is in posix_*.cpp, fakes for tests derive from EnvWrapper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A thread that waits for a deadline on an Env's monotonic clock. A clock
// that moves only when told (a test's) calls clockMoved after each move, so
// that the waiter reads it again; the real clock never calls it.
class ClockWatcher {
 public:
  // From the thread that moved the clock; the Env holds its watcher list
  // meanwhile, so it must not register or unregister anyone.
  virtual void clockMoved() = 0;

 protected:
  ~ClockWatcher() = default;
};

// Clock, local time and disk queries that tests need to steer.
// Default() is process-wide and safe to use from any thread.
class Env {
 public:
  virtual ~Env() = default;

  static Env* Default();

  virtual std::chrono::system_clock::time_point wallNow() = 0;
  virtual std::chrono::steady_clock::time_point monotonicNow() = 0;
  // Broken-down local time of a wall-clock second.
  virtual std::tm localTime(std::time_t seconds) = 0;
  // Seconds since 1970 of local midnight at the start of the given date,
  // daylight saving ignored.
  virtual std::time_t localMidnight(int year, int month, int day) = 0;
  // Free bytes on the file system holding path; nothing when the query fails.
  virtual std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path& path) = 0;
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;

  // Blocks on changed, with lock released meanwhile, until changed is
  // notified or at the latest until monotonicNow() reaches deadline. It may
  // return early: the caller reads its condition and the clock again. A
  // clock that moves only when told never ends the wait by itself; it wakes
  // the watchers registered below, whose clockMoved notifies changed under
  // lock, so that a move between their reading of the clock and this wait
  // is not missed.
  virtual void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         std::chrono::steady_clock::time_point deadline) = 0;
  // watcher hears of every move of the clock until it is unregistered. Any
  // thread, never from within clockMoved.
  virtual void watchClock(ClockWatcher& watcher) = 0;
  virtual void unwatchClock(ClockWatcher& watcher) = 0;
};

// Forwards every call to another Env, so a fake overrides only what it steers.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : mTarget(target) {}

  std::chrono::system_clock::time_point wallNow() override { return mTarget->wallNow(); }
  std::chrono::steady_clock::time_point monotonicNow() override { return mTarget->monotonicNow(); }
  std::tm localTime(std::time_t seconds) override { return mTarget->localTime(seconds); }
  std::time_t localMidnight(int year, int month, int day) override {
    return mTarget->localMidnight(year, month, day);
  }
  std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path& path) override {
    return mTarget->freeDiskSpace(path);
  }
  void sleepFor(std::chrono::milliseconds duration) override { mTarget->sleepFor(duration); }
  void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 std::chrono::steady_clock::time_point deadline) override {
    mTarget->waitUntil(changed, lock, deadline);
  }
  void watchClock(ClockWatcher& watcher) override { mTarget->watchClock(watcher); }
  void unwatchClock(ClockWatcher& watcher) override { mTarget->unwatchClock(watcher); }

 private:
  Env* mTarget;
};

// Names the calling thread for the system's tools (ps -L, top -H, /proc);
// names are cut to 15 bytes. Nothing happens where names are not kept.
void NameThisThread(const std::string& name);

// The heap allocator keeps at most `arenas` arenas however many threads
// allocate: each arena holds freed memory of its own, so one per thread
// lets a long-running process grow with its thread count. Call once at
// start, before any thread. False only where the allocator refused the
// setting; true where it has no such setting to refuse (another C library,
// a sanitizer's allocator), which keeps its own rule.
bool LimitHeapArenas(int arenas);
// Hands the heap's free pages back to the system, from every arena. Any
// thread; it takes the arenas' locks one by one, a few milliseconds at most
// for a small heap. Nothing happens where the allocator cannot.
void ReturnFreeHeap();

// I/O counters of a process: bytes handed to read and write calls, and bytes
// it caused to be read from or written to storage.
struct IoCounters {
  std::uint64_t readChars = 0;
  std::uint64_t writtenChars = 0;
  std::uint64_t readBytes = 0;
  std::uint64_t writeBytes = 0;
};
// The counters of process pid (0: this process); nothing when unreadable.
std::optional<IoCounters> ReadIoCounters(int pid);

// A file opened for appending (created when missing with kPrivateFileMode,
// content kept; one of our user with wider rights is narrowed): every
// append lands at the end of the file, also beside another writer. One
// owner; not thread-safe.
class AppendFile final {
 public:
  AppendFile() = default;
  ~AppendFile() { close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // False when the file cannot be opened.
  bool open(const std::filesystem::path& path);
  // Writes all bytes with one write call where the system allows; false on failure.
  bool append(const void* bytes, std::size_t size);
  void close();
  bool isOpen() const { return mFd >= 0; }

 private:
  int mFd = -1;
};

// Files that hold customers' data or what the service did (the journal, the
// logs, crash reports) and their folders: the owner writes, the owner's group
// may read, others get nothing, whatever the umask.
inline constexpr unsigned kPrivateFileMode = 0640;
inline constexpr unsigned kPrivateFolderMode = 0750;

// Makes one folder with kPrivateFolderMode (its parent must exist). False
// with error set when it cannot be made, also when it exists.
bool CreatePrivateFolder(const std::filesystem::path& folder, std::error_code* error);
// Makes folder and its missing parents with kPrivateFolderMode; an existing
// folder of our user that grants more is narrowed. False with error set
// when a folder cannot be made.
bool CreatePrivateFolders(const std::filesystem::path& folder, std::error_code* error);
// Takes from an existing file or folder of our user every permission bit
// that mode lacks (one made by an earlier version with wider rights).
// Nothing for another user's or an absent one.
void NarrowToMode(const std::filesystem::path& path, unsigned mode);

// Replaces the file at path by one holding bytes, owner-only readable and
// writable, synced to the disk before and after it takes the name, so that
// a crash or power cut leaves the old or the new content whole. False when
// any step fails (the old file then stays as it was).
bool ReplaceFileDurably(const std::filesystem::path& path, std::string_view bytes);

// The running program file (/proc/self/exe).
std::filesystem::path ProgramFile();
// The program directory: KQCHADAPTER_HOME when set, else the program file's folder.
std::filesystem::path ProgramDirectory();

// Version "a.b.c.d" embedded in an executable's version note; "0.0.0.0" when
// the file has none or cannot be read. A relative path is taken from the
// program directory.
std::string GetFileVersionText(const std::filesystem::path& file);

// Converts UTF-16 text to the character set of the current locale; empty on
// failure.
std::string Utf16ToLocaleCharset(std::u16string_view text);

// True when standard output is a terminal, so colour escapes make sense.
bool StdoutIsTerminal();
// Writes bytes to standard output in one call.
void WriteStdout(std::string_view bytes);

// Dotted IPv4 text to a 32-bit address in network byte order; nothing when
// the text is not a dotted IPv4 address (host names are not resolved).
std::optional<std::uint32_t> ParseIpv4(const std::string& text);
// A 32-bit address in network byte order as dotted text.
std::string FormatIpv4(std::uint32_t address);

// One network interface as the local-address lookup sees it.
struct InterfaceInfo {
  std::string name;
  bool up = false;        // administratively up and carrier present
  bool loopback = false;
  bool ethernet = false;  // link type Ethernet
  bool wireless = false;
  std::string ipv4;       // first IPv4 address, dotted; empty when none
};
// Interfaces in kernel order; empty when the query fails.
std::vector<InterfaceInfo> ListInterfaces();

// Owns one file descriptor and closes it exactly once.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : mFd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return mFd; }
  bool valid() const { return mFd >= 0; }
  int release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);

 private:
  int mFd = -1;
};

// Machine-wide single-instance marker: a file in the runtime directory held
// with an exclusive lock for the life of this object. The lock goes with the
// process, so a crash never blocks the next start; a regular file left
// behind, also one of another user, is used as it is. Not thread-safe.
class InstanceMarker final {
 public:
  enum class Result {
    Acquired,
    HeldElsewhere,
    NotRegularFile,  // the name is a symlink, FIFO, folder...: left alone
    Failed,
  };

  InstanceMarker() = default;
  ~InstanceMarker();
  InstanceMarker(const InstanceMarker&) = delete;
  InstanceMarker& operator=(const InstanceMarker&) = delete;

  // Locks dir/name, creating it when absent, and writes our process id into
  // its 8 bytes when the file is our user's (another user's file is never
  // changed). HeldElsewhere when another holder has the lock; NotRegularFile
  // when the name is taken by anything but a regular file (never followed
  // nor waited on); Failed when the file can be neither opened nor created.
  Result acquire(const std::filesystem::path& dir, const std::string& name);
  // Drops the lock; removes the file first when it belongs to our user.
  void release();
  bool held() const { return mFd.valid(); }

 private:
  UniqueFd mFd;
  std::filesystem::path mPath;
  bool mRemoveAtRelease = false;
};

// The console the service is stopped from. While it lives, a terminal on
// standard input is switched to non-canonical mode without echo (restored
// by the destructor) and SIGINT/SIGTERM count as a stop request. The
// terminal counts only while the service is its foreground job: a
// background job leaves the terminal and its keys to the shell.
class Console final {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // True when a key waits on the terminal (not consumed) or a stop signal
  // arrived. Without a terminal only signals count.
  bool stopRequested() const;

 private:
  struct SavedTerminal;
  bool mTerminal = false;
  std::unique_ptr<SavedTerminal> mSaved;  // set while we changed the terminal
};

// Writes a crash report into dumpDir when the process dies from SIGSEGV,
// SIGBUS, SIGFPE, SIGILL or SIGABRT, then lets the signal end the process.
// The report file is <name>-<version>-YYYYMMDD-HHMMSS.dmp in local time.
// Call once at start; everything the handler needs is prepared here.
void InstallCrashHandler(const std::filesystem::path& dumpDir, const std::string& name,
                         const std::string& version);

}  // namespace platform

namespace platform {

// The billing connection marker: a file in the runtime directory that this
// process holds with a shared lock while the billing platform is reachable,
// and deletes when it is not. Others test it by opening the file read-only
// and trying an exclusive lock, which fails while the marker is up. Not
// thread-safe; callers serialise.
class ConnectionMarker final {
 public:
  ConnectionMarker() = default;
  ~ConnectionMarker() { remove(); }
  ConnectionMarker(const ConnectionMarker&) = delete;
  ConnectionMarker& operator=(const ConnectionMarker&) = delete;

  enum class Result {
    Created,
    NotRegularFile,  // the name is a symlink, FIFO, folder...: left alone
    Failed,
  };

  // Opens the file (creating it when absent) and takes the shared lock,
  // waiting up to 2 s while another program holds it exclusively. Created
  // also when already present. NotRegularFile when the name is taken by
  // anything but a regular file (never followed nor waited on); Failed when
  // the file cannot be opened or the lock is not had in time.
  Result create(const std::filesystem::path& path);
  // Deletes the file and drops the lock; nothing when absent.
  void remove();
  bool present() const { return mFd.valid(); }

 private:
  UniqueFd mFd;
  std::filesystem::path mPath;
};

}  // namespace platform

namespace platform {

// Keys of one section of an INI file, names without regard to case. A file
// that cannot be read gives no keys.
class IniSection final {
 public:
  IniSection(const std::filesystem::path& file, std::string section);
  ~IniSection();
  IniSection(const IniSection&) = delete;
  IniSection& operator=(const IniSection&) = delete;

  // The value, or fallback when the key is missing or empty.
  std::string text(const std::string& key, const std::string& fallback) const;
  // A decimal number as its leading digits read it ("12abc" is 12, "abc"
  // is 0); fallback when the key is missing or empty.
  long integer(const std::string& key, long fallback) const;

 private:
  class Reader;  // the system's own INI reader
  std::unique_ptr<Reader> mReader;
  std::string mSection;
};

}  // namespace platform

namespace platform {

// Lets a listening socket bind a port that still has connections in
// TIME_WAIT (SO_REUSEADDR) and nothing more: no port sharing with other
// processes. False when the option cannot be set.
bool AllowAddressReuse(int socket);

// A second descriptor of a socket, through which another thread can cut it
// while its owner waits in a connect, a handshake or a read. It names the
// same socket even after the owner's descriptor was closed and its number
// reused, so a cut never reaches a stranger. Invalid when the system has no
// descriptor to spare.
UniqueFd HoldSocket(int socket);
// Shuts a socket down in both directions, through a hold or the owner's own
// descriptor: a connect in progress fails at once, reads see the end of the
// stream, writes fail with EPIPE (see BrokenPipeGuard). A socket not yet
// connecting can still connect afterwards (its poll then reports a hang-up
// at once, but a blocking write waits for the connect): cut it again once
// its connect runs. Any thread; nothing for an invalid descriptor.
void CutSocket(int socket);

// Keeps SIGPIPE away from the calling thread while it lives, whatever the
// process does with the signal: a write to a cut or closed socket then only
// fails. For code that writes to sockets without asking so itself (the TLS
// library). Lives and dies on one thread; not copyable.
class BrokenPipeGuard final {
 public:
  BrokenPipeGuard();
  ~BrokenPipeGuard();  // takes back a SIGPIPE that our writes raised
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

 private:
  bool mWasPending = false;  // one was waiting already: not ours to take
  bool mWasBlocked = false;
};

}  // namespace platform
