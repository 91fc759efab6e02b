// The markers other programs test for this service: the single-instance
// marker and the billing connection marker, files with locks on POSIX
// (posix_markers.cpp), named kernel objects on Windows (windows_markers.cpp).
#pragma once

#include <filesystem>
#include <string>

#include "platform/unique_owner.h"

namespace platform {

// The folder of the markers (runtime_dir). Other programs open the
// connection marker in it to test it, so it is readable by all. On Windows
// the markers are named kernel objects and no folder is used.
#ifdef _WIN32
inline constexpr bool kMarkersInRuntimeFolder = false;
#else
inline constexpr bool kMarkersInRuntimeFolder = true;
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
