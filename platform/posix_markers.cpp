// The two marker files: the single-instance marker and the billing
// connection marker. Both outlive a crashed process and may have been made
// by another user, so an existing file is opened without O_CREAT: under
// fs.protected_regular even root cannot open another user's file in a sticky
// folder such as /dev/shm with O_CREAT. flock works on a read-only descriptor.
// Anyone may plant a name in such a folder, so no name is followed (a
// symlink would let us write its target), nothing waits on what is opened (a
// FIFO would block the start) and only a regular file is used at all.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/markers.h"
#include "platform/unique_owner.h"

namespace platform {
namespace {

// Rounds of open and lock when the file comes and goes meanwhile.
constexpr int kOpenRounds = 8;
// How long the connection marker waits for another program's lock, such as
// the brief exclusive test of a script, before it gives up.
constexpr auto kSharedLockPatience = std::chrono::seconds(2);
constexpr auto kLockRetryPause = std::chrono::milliseconds(5);

constexpr int kMarkerOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens path as it stands (read-write when wanted and allowed, else
// read-only), or creates it when absent. -1 with errno on failure.
int OpenMarkerFile(const std::filesystem::path& path, bool wantWrite, bool* writable) {
  for (int round = 0; round < kOpenRounds; ++round) {
    int fd = open(path.c_str(), (wantWrite ? O_RDWR : O_RDONLY) | kMarkerOpenFlags);
    if (fd < 0 && wantWrite && (errno == EACCES || errno == EPERM)) {
      fd = open(path.c_str(), O_RDONLY | kMarkerOpenFlags);
      wantWrite = false;
    }
    if (fd >= 0) {
      *writable = wantWrite;
      return fd;
    }
    if (errno != ENOENT) return -1;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kMarkerOpenFlags, 0644);
    if (fd >= 0) {
      *writable = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EAGAIN;
  return -1;
}

// The open failures that mean the name is taken by something other than a
// regular file: a symlink (O_NOFOLLOW), a folder, a socket.
bool NamesOtherKind(int error) { return error == ELOOP || error == EISDIR || error == ENXIO; }

bool IsRegularFile(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// True when path still names the file open on fd. A holder removes the file
// before it lets go of the lock, so a lock won on a removed file means
// nothing: open again.
bool StillNamed(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool OwnedByUs(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && status.st_uid == geteuid();
}

// Ours alone: our user's file under this one name. A second name (a hard
// link) may be another file that must not be changed.
bool OursToWrite(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && status.st_uid == geteuid() && status.st_nlink == 1;
}

// flock without blocking, tried again while another holder has the file
// until patience runs out.
bool LockWithin(int fd, int operation, std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(kLockRetryPause);
  }
  return true;
}

bool PublishPid(int fd) {
  const std::int64_t pid = getpid();
  return ftruncate(fd, sizeof pid) == 0 && pwrite(fd, &pid, sizeof pid, 0) == sizeof pid;
}

}  // namespace

std::string MarkerName(const std::filesystem::path& path) { return path.string(); }

void FdTraits::close(int fd) { ::close(fd); }

InstanceMarker::~InstanceMarker() { release(); }

bool InstanceMarker::held() const { return mFd.valid(); }

InstanceMarker::Result InstanceMarker::acquire(const std::filesystem::path& dir,
                                               const std::string& name) {
  release();
  const std::filesystem::path path = dir / name;
  for (int round = 0; round < kOpenRounds; ++round) {
    bool writable = false;
    UniqueFd fd(OpenMarkerFile(path, true, &writable));
    if (!fd.valid()) return NamesOtherKind(errno) ? Result::NotRegularFile : Result::Failed;
    if (!IsRegularFile(fd.get())) return Result::NotRegularFile;
    if (!LockWithin(fd.get(), LOCK_EX, std::chrono::seconds(0))) {
      return errno == EWOULDBLOCK ? Result::HeldElsewhere : Result::Failed;
    }
    if (!StillNamed(fd.get(), path)) continue;
    // Another user's file still serves as the lock, unchanged: it keeps the
    // process id of its maker.
    if (writable && OursToWrite(fd.get()) && !PublishPid(fd.get())) return Result::Failed;
    mRemoveAtRelease = OwnedByUs(fd.get());
    mFd = std::move(fd);
    mPath = path;
    return Result::Acquired;
  }
  return Result::Failed;
}

void InstanceMarker::release() {
  if (!mFd.valid()) return;
  // Removed while still locked, so a starter that opened it meanwhile sees
  // that it is gone (StillNamed) instead of taking a nameless lock.
  if (mRemoveAtRelease) unlink(mPath.c_str());
  mFd.reset();
}

bool ConnectionMarker::present() const { return mFd.valid(); }

ConnectionMarker::Result ConnectionMarker::create(const std::filesystem::path& path) {
  if (mFd.valid()) return Result::Created;
  struct stat named {};
  if (lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return Result::NotRegularFile;
  // Made and locked under a name of its own first: once renamed into place,
  // whoever opens the marker finds it held, and nobody can come between.
  std::string temporary = path.string() + ".XXXXXX";
  UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return Result::Failed;
  // Readable by every program that tests it, whatever the umask.
  if (fchmod(fd.get(), 0644) != 0 || !LockWithin(fd.get(), LOCK_SH, kSharedLockPatience) ||
      rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    // Another user's file in a sticky folder, which we may not replace.
    if (error == EPERM) return useExisting(path);
    return error == EISDIR ? Result::NotRegularFile : Result::Failed;
  }
  mFd = std::move(fd);
  mPath = path;
  return Result::Created;
}

// Another user's marker is used as it stands, as their maker left it; it is
// never created here, so a failure leaves nothing of ours behind.
ConnectionMarker::Result ConnectionMarker::useExisting(const std::filesystem::path& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | kMarkerOpenFlags));
  if (!fd.valid()) return NamesOtherKind(errno) ? Result::NotRegularFile : Result::Failed;
  if (!IsRegularFile(fd.get())) return Result::NotRegularFile;
  if (!LockWithin(fd.get(), LOCK_SH, kSharedLockPatience) || !StillNamed(fd.get(), path)) {
    return Result::Failed;
  }
  mFd = std::move(fd);
  mPath = path;
  return Result::Created;
}

void ConnectionMarker::remove() {
  if (!mFd.valid()) return;
  unlink(mPath.c_str());
  mFd.reset();
}

}  // namespace platform
