// The thin layer between the service and the operating system. Everything
// that needs a system header lives behind these declarations; the POSIX
// implementation is in posix_*.cpp, the Windows one in windows_*.cpp, fakes
// for tests derive from EnvWrapper.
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

// Names the calling thread for the system's tools (ps -L, top -H, /proc; a
// debugger's thread list on Windows); names are cut to 15 bytes. Nothing
// happens where names are not kept.
void NameThisThread(const std::string& name);

// The heap allocator keeps at most `arenas` arenas however many threads
// allocate: each arena holds freed memory of its own, so one per thread
// lets a long-running process grow with its thread count. Call once at
// start, before any thread. False only where the allocator refused the
// setting; true where it has no such setting to refuse (another C library,
// a sanitizer's allocator, Windows' heap), which keeps its own rule.
bool LimitHeapArenas(int arenas);
// Hands the heap's free pages back to the system, from every arena. Any
// thread; it takes the arenas' locks one by one, a few milliseconds at most
// for a small heap. Nothing happens where the allocator cannot.
void ReturnFreeHeap();

// I/O counters of a process: bytes handed to read and write calls, and bytes
// it caused to be read from or written to storage. Windows keeps no storage
// count per process: there the second pair repeats the first.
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
// append lands at the end of the file, also beside another writer (on
// Windows others may read, write, rename and delete it meanwhile). One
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
// may read, others get nothing, whatever the umask. Windows has no such
// bits: there files and folders take the access list of the folder they are
// made in (the installation's), and the modes and NarrowToMode change nothing.
inline constexpr unsigned kPrivateFileMode = 0640;
inline constexpr unsigned kPrivateFolderMode = 0750;

// Makes one folder with kPrivateFolderMode (its parent must exist). False
// with error set when it cannot be made, also when it exists.
bool CreatePrivateFolder(const std::filesystem::path& folder, std::error_code* error);
// The folder of the markers (runtime_dir). Other programs open the
// connection marker in it to test it, so it is readable by all. On Windows
// the markers are named kernel objects and no folder is used.
#ifdef _WIN32
inline constexpr bool kMarkersInRuntimeFolder = false;
#else
inline constexpr bool kMarkersInRuntimeFolder = true;
#endif
inline constexpr unsigned kRuntimeFolderMode = 0755;
// Makes one folder with kRuntimeFolderMode whatever the umask (its parent
// must exist). False with error set when it cannot be made, also when it
// exists.
bool CreateRuntimeFolder(const std::filesystem::path& folder, std::error_code* error);
// Why a user other than root and ours could make, replace or hold names in
// folder; empty when none can: a real folder (not a symlink) of root or of
// our effective user that only its owner may write. Windows: always empty.
std::string FolderOpenToOthers(const std::filesystem::path& folder);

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

// Version "a.b.c.d" embedded in an executable's version note (the product
// version of its version resource on Windows); "0.0.0.0" when the file has
// none or cannot be read. A relative path is taken from the program
// directory.
std::string GetFileVersionText(const std::filesystem::path& file);

// The ODBC driver for SQL Server that every installation of the system has:
// Windows ships "SQL Server"; on Debian it is FreeTDS's.
#ifdef _WIN32
inline constexpr char kSystemSqlServerDriver[] = "SQL Server";
#else
inline constexpr char kSystemSqlServerDriver[] = "FreeTDS";
#endif

// Converts UTF-16 text to the character set of the current locale (the ANSI
// code page on Windows); empty on failure.
std::string Utf16ToLocaleCharset(std::u16string_view text);

// True when standard output is a terminal (a console window on Windows).
bool StdoutIsTerminal();
// Writes UTF-8 bytes to standard output in one call.
void WriteStdout(std::string_view bytes);
// Console colours as text attributes: bit 0 blue, 1 green, 2 red, 3 bright.
inline constexpr std::uint16_t kColourGrey = 7;
inline constexpr std::uint16_t kColourBrightGreen = 10;
inline constexpr std::uint16_t kColourBrightCyan = 11;
inline constexpr std::uint16_t kColourBrightRed = 12;
inline constexpr std::uint16_t kColourYellow = 14;
// Writes UTF-8 text to standard output, in colour when it is a terminal (the
// colour is put back before a trailing line end, so the next line starts
// plain); as WriteStdout otherwise. Callers serialise.
void WriteStdoutInColour(std::uint16_t colour, std::string_view text);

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
// Interfaces in kernel order (the adapter query's order on Windows); empty
// when the query fails.
std::vector<InterfaceInfo> ListInterfaces();

// Owns one file descriptor (of the C runtime on Windows) and closes it
// exactly once.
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

#ifdef _WIN32
// Owns one Windows kernel object handle (a HANDLE; null when none) and
// closes it exactly once.
class UniqueHandle final {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* handle) : mHandle(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : mHandle(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  void* get() const { return mHandle; }
  bool valid() const { return mHandle != nullptr; }
  void* release() {
    void* handle = mHandle;
    mHandle = nullptr;
    return handle;
  }
  // Closes the handle held, if any, and holds handle instead.
  void reset(void* handle = nullptr);

 private:
  void* mHandle = nullptr;
};
#endif

// Machine-wide single-instance marker: a file in the runtime directory held
// with an exclusive lock for the life of this object. The lock goes with the
// process, so a crash never blocks the next start; a regular file left
// behind, also one of another user, is used as it is. On Windows it is the
// named file mapping "Global\<name>" (8 bytes) held open instead, which
// also goes with the process. Not thread-safe.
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
  // On Windows dir is not used: the section "Global\<name>" is created and
  // our console window handle written into it; HeldElsewhere when it exists
  // already, NotRegularFile when the name belongs to another kind of object,
  // Failed when it cannot be created (no right to the global namespace).
  Result acquire(const std::filesystem::path& dir, const std::string& name);
  // Drops the lock; removes the file first when it belongs to our user.
  void release();
  bool held() const;

 private:
#ifdef _WIN32
  UniqueHandle mSection;
#else
  UniqueFd mFd;
  std::filesystem::path mPath;
  bool mRemoveAtRelease = false;
#endif
};

// The console the service is stopped from. While it lives, a terminal on
// standard input is switched to non-canonical mode without echo (restored
// by the destructor) and SIGINT/SIGTERM count as a stop request. The
// terminal counts only while the service is its foreground job: a
// background job leaves the terminal and its keys to the shell. On Windows
// the process's console is read whatever standard input is, and Ctrl+C,
// Ctrl+Break, closing the window, logoff and shutdown are stop requests (a
// close waits for this object's end, a few seconds at most, so the stop
// runs to its end).
class Console final {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // True when a key waits on the terminal (not consumed) or a stop signal
  // arrived. Without a terminal only signals count. Main thread.
  bool stopRequested() const;

 private:
  struct SavedTerminal;
  bool mTerminal = false;
  std::unique_ptr<SavedTerminal> mSaved;  // set while we changed the terminal
};

// Writes a crash report into dumpDir when the process dies from SIGSEGV,
// SIGBUS, SIGFPE, SIGILL or SIGABRT, then lets the signal end the process.
// On Windows the report is a minidump (normal type) written by the
// unhandled-exception filter, also for abort(). The report file is
// <name>-<version>-YYYYMMDD-HHMMSS.dmp in local time. Call once at start;
// everything the handler needs is prepared here.
void InstallCrashHandler(const std::filesystem::path& dumpDir, const std::string& name,
                         const std::string& version);

}  // namespace platform

namespace platform {

// The billing connection marker: a file in the runtime directory that this
// process holds with a shared lock while the billing platform is reachable,
// and deletes when it is not. Others test it by opening the file read-only
// and trying an exclusive lock, which fails while the marker is up. On
// Windows it is the named manual-reset event "Global\<file name>", set
// while up: every local program may open it to wait on it or read it, only
// our user may change, delete or re-permit it. Not thread-safe; callers
// serialise.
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

  // Makes a new file under a temporary name beside path, takes its shared
  // lock and renames it to path, replacing a file left there: the marker is
  // never seen without its lock, and whatever another program holds on an
  // old file cannot stop it. Another user's file that a sticky folder keeps
  // us from replacing is opened as it stands and locked, waiting up to 2 s
  // while another program holds it exclusively. NotRegularFile when the
  // name is taken by anything but a regular file (never followed nor waited
  // on); Failed when the file cannot be made or the lock is not had in time,
  // with nothing of ours left behind. On Windows
  // only the file name of path counts: the event is created and set;
  // NotRegularFile when the name belongs to another kind of object, Failed
  // when it cannot be created or another user made it.
  Result create(const std::filesystem::path& path);
  // Deletes the file and drops the lock (on Windows: resets and closes the
  // event); nothing when absent.
  void remove();
  bool present() const;

 private:
#ifdef _WIN32
  UniqueHandle mEvent;
#else
  Result useExisting(const std::filesystem::path& path);

  UniqueFd mFd;
  std::filesystem::path mPath;
#endif
};

// A marker's name as people see it in the log: the file's path, or on
// Windows the named object "Global\<file name>" that stands for it.
std::string MarkerName(const std::filesystem::path& path);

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

// A socket as the system names it: a descriptor on POSIX, a SOCKET (an
// unsigned pointer-sized handle) on Windows; kNoSocket is the invalid one.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

// Owns one socket handle and closes it exactly once.
class UniqueSocket final {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SocketHandle socket) : mSocket(socket) {}
  ~UniqueSocket() { reset(); }
  UniqueSocket(UniqueSocket&& other) noexcept : mSocket(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;

  SocketHandle get() const { return mSocket; }
  bool valid() const { return mSocket != kNoSocket; }
  SocketHandle release() {
    const SocketHandle socket = mSocket;
    mSocket = kNoSocket;
    return socket;
  }
  // Closes the socket held, if any, and holds socket instead.
  void reset(SocketHandle socket = kNoSocket);

 private:
  SocketHandle mSocket = kNoSocket;
};

// Lets a listening socket bind a port that still has connections in
// TIME_WAIT (SO_REUSEADDR) and nothing more: no port sharing with other
// processes. Windows' SO_REUSEADDR would let anyone take the port; there it
// sets SO_EXCLUSIVEADDRUSE, under which a port with only TIME_WAIT
// connections left can be bound again anyway. False when the option cannot
// be set.
bool AllowAddressReuse(SocketHandle socket);

// A second handle of a socket, through which another thread can cut it
// while its owner waits in a connect, a handshake or a read. It names the
// same socket even after the owner's handle was closed and its number
// reused, so a cut never reaches a stranger (on Windows a duplicate of the
// socket made for this process). Invalid when the system has no handle to
// spare.
UniqueSocket HoldSocket(SocketHandle socket);
// Shuts a socket down in both directions, through a hold or the owner's own
// handle: a connect in progress fails at once (not on Windows, where
// Winsock lets it run to its own end), reads see the end of the
// stream, writes fail with EPIPE (see BrokenPipeGuard). A socket not yet
// connecting can still connect afterwards (its poll then reports a hang-up
// at once, but a blocking write waits for the connect): cut it again once
// its connect runs. Any thread; nothing for an invalid handle.
void CutSocket(SocketHandle socket);

// Keeps SIGPIPE away from the calling thread while it lives, whatever the
// process does with the signal: a write to a cut or closed socket then only
// fails. For code that writes to sockets without asking so itself (the TLS
// library). Windows has no such signal: there it does nothing. Lives and
// dies on one thread; not copyable.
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
