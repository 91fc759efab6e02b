// An SQLite file system over the default one, made the default for the life
// of the object: it fails the writes of chosen files on demand (a full or
// failing disk, without filling one), opens chosen files as a read-only
// file system would, and can offer no shared memory, as a file system where
// write-ahead logging is refused; it can run an action in the middle of a
// sync. Any thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace journal_test {

class TestVfs final {
 public:
  enum class Shm { kOffered, kNone };

  explicit TestVfs(Shm shm = Shm::kOffered) : mShm(shm), mReal(sqlite3_vfs_find(nullptr)) {
    mVfs = *mReal;
    mVfs.szOsFile = static_cast<int>(sizeof(File)) + mReal->szOsFile;
    mVfs.pNext = nullptr;
    mVfs.zName = "kq-test-vfs";
    mVfs.pAppData = this;
    mVfs.xOpen = &TestVfs::open;
    sqlite3_vfs_register(&mVfs, 1);
  }
  ~TestVfs() {
    sqlite3_vfs_unregister(&mVfs);
    sqlite3_vfs_register(mReal, 1);
  }
  TestVfs(const TestVfs&) = delete;
  TestVfs& operator=(const TestVfs&) = delete;

  // From now on writes and syncs of the files whose names begin with
  // prefix (a database and its -wal or -journal) fail with code.
  void failWrites(const std::filesystem::path& prefix, int code = SQLITE_FULL) {
    std::lock_guard<std::mutex> hold(mMutex);
    mFailPrefix = prefix.string();
    mFailCode = code;
  }
  void healWrites() {
    std::lock_guard<std::mutex> hold(mMutex);
    mFailPrefix.clear();
  }
  // From now on the files whose names begin with prefix open as on a
  // read-only file system: for reading only, and none is created.
  void makeReadOnly(const std::filesystem::path& prefix) {
    std::lock_guard<std::mutex> hold(mMutex);
    mReadOnlyPrefix = prefix.string();
  }
  // Writes and syncs refused so far.
  int refused() const { return mRefused; }
  // Runs action once, on the syncing thread, when the file at path is next
  // synced, before the sync: what SQLite does then (a checkpoint) is under
  // way. Replaces an action that has not run yet.
  void onNextSync(const std::filesystem::path& path, std::function<void()> action) {
    std::lock_guard<std::mutex> hold(mMutex);
    mSyncPath = path.string();
    mSyncAction = std::move(action);
  }

 private:
  // What SQLite allocates per open file: this, then the real file's own.
  struct File {
    sqlite3_file base;
    TestVfs* owner;
    const char* name;  // valid until the close
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static_assert(sizeof(File) % 8 == 0, "the real file follows aligned");

  static File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static sqlite3_file* Real(sqlite3_file* file) { return Of(file)->real(); }
  static const sqlite3_io_methods* RealMethods(sqlite3_file* file) {
    return Real(file)->pMethods;
  }

  static bool Begins(const char* name, const std::string& prefix) {
    return name != nullptr && !prefix.empty() && std::string(name).rfind(prefix, 0) == 0;
  }
  bool readOnly(const char* name) {
    std::lock_guard<std::mutex> hold(mMutex);
    return Begins(name, mReadOnlyPrefix);
  }

  int refusal(const File* file, int failed) {
    std::lock_guard<std::mutex> hold(mMutex);
    if (!Begins(file->name, mFailPrefix)) return SQLITE_OK;
    ++mRefused;
    return failed == SQLITE_OK ? mFailCode : failed;
  }

  // The action waiting for a sync of this file, taken so that it runs once.
  std::function<void()> takeSyncAction(const File* file) {
    std::lock_guard<std::mutex> hold(mMutex);
    if (!mSyncAction || file->name == nullptr || mSyncPath != file->name) return {};
    return std::exchange(mSyncAction, nullptr);
  }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* outFlags) {
    auto* self = static_cast<TestVfs*>(vfs->pAppData);
    File* shim = Of(file);
    shim->owner = self;
    shim->name = name;
    sqlite3_file* real = shim->real();
    real->pMethods = nullptr;
    shim->base.pMethods = nullptr;
    if ((flags & SQLITE_OPEN_READWRITE) != 0 && self->readOnly(name)) {
      // As SQLite's own file system does where opening for writing fails.
      if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0) return SQLITE_CANTOPEN;
      flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    }
    const int code = self->mReal->xOpen(self->mReal, name, real, flags, outFlags);
    shim->base.pMethods = real->pMethods == nullptr ? nullptr
                          : self->mShm == Shm::kOffered ? &kWithShm
                                                        : &kWithoutShm;
    return code;
  }

  static int close(sqlite3_file* f) { return RealMethods(f)->xClose(Real(f)); }
  static int read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    return RealMethods(f)->xRead(Real(f), data, amount, offset);
  }
  static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    if (const int code = Of(f)->owner->refusal(Of(f), SQLITE_OK); code != SQLITE_OK) return code;
    return RealMethods(f)->xWrite(Real(f), data, amount, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    return RealMethods(f)->xTruncate(Real(f), size);
  }
  static int sync(sqlite3_file* f, int flags) {
    if (const auto action = Of(f)->owner->takeSyncAction(Of(f))) action();
    if (const int code = Of(f)->owner->refusal(Of(f), SQLITE_IOERR_FSYNC); code != SQLITE_OK) {
      return code;
    }
    return RealMethods(f)->xSync(Real(f), flags);
  }
  static int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    return RealMethods(f)->xFileSize(Real(f), size);
  }
  static int lock(sqlite3_file* f, int level) { return RealMethods(f)->xLock(Real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return RealMethods(f)->xUnlock(Real(f), level); }
  static int checkReservedLock(sqlite3_file* f, int* out) {
    return RealMethods(f)->xCheckReservedLock(Real(f), out);
  }
  static int fileControl(sqlite3_file* f, int op, void* arg) {
    return RealMethods(f)->xFileControl(Real(f), op, arg);
  }
  static int sectorSize(sqlite3_file* f) { return RealMethods(f)->xSectorSize(Real(f)); }
  static int deviceCharacteristics(sqlite3_file* f) {
    return RealMethods(f)->xDeviceCharacteristics(Real(f));
  }
  static int shmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return RealMethods(f)->xShmMap(Real(f), page, size, extend, out);
  }
  static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    return RealMethods(f)->xShmLock(Real(f), offset, n, flags);
  }
  static void shmBarrier(sqlite3_file* f) { RealMethods(f)->xShmBarrier(Real(f)); }
  static int shmUnmap(sqlite3_file* f, int deleteFlag) {
    return RealMethods(f)->xShmUnmap(Real(f), deleteFlag);
  }

  // Version 2 offers shared memory; version 1 has none, so SQLite refuses
  // write-ahead logging unless the file is locked exclusively.
  static constexpr sqlite3_io_methods kWithShm = {
      2,          &close,   &read,      &write,           &truncate,
      &sync,      &fileSize, &lock,     &unlock,          &checkReservedLock,
      &fileControl, &sectorSize, &deviceCharacteristics, &shmMap, &shmLock,
      &shmBarrier, &shmUnmap, nullptr,  nullptr};
  static constexpr sqlite3_io_methods kWithoutShm = {
      1,          &close,   &read,      &write,           &truncate,
      &sync,      &fileSize, &lock,     &unlock,          &checkReservedLock,
      &fileControl, &sectorSize, &deviceCharacteristics, nullptr, nullptr,
      nullptr,    nullptr,  nullptr,    nullptr};

  const Shm mShm;
  sqlite3_vfs* const mReal;
  sqlite3_vfs mVfs{};
  std::mutex mMutex;
  std::string mFailPrefix;
  std::string mReadOnlyPrefix;
  std::string mSyncPath;
  std::function<void()> mSyncAction;
  int mFailCode = SQLITE_FULL;
  std::atomic<int> mRefused{0};
};

}  // namespace journal_test
