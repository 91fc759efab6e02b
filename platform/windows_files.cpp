// Append-only files and durable replacement. Windows has no mode bits:
// files and folders take the access list of the folder they are made in,
// so the private modes change nothing here.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/files.h"

namespace platform {
namespace {

std::error_code LastError() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

bool IsFolder(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool CreatePrivateFolder(const std::filesystem::path& folder, std::error_code* error) {
  if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
  *error = LastError();
  return false;
}

// The markers are named kernel objects here: the service never asks.
bool CreateRuntimeFolder(const std::filesystem::path& folder, std::error_code* error) {
  return CreatePrivateFolder(folder, error);
}

std::string FolderOpenToOthers(const std::filesystem::path&) { return {}; }

bool CreatePrivateFolders(const std::filesystem::path& folder, std::error_code* error) {
  if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
  DWORD code = GetLastError();
  if (code == ERROR_PATH_NOT_FOUND && folder.has_relative_path() &&
      folder.parent_path() != folder) {
    if (!CreatePrivateFolders(folder.parent_path(), error)) return false;
    if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
    code = GetLastError();
  }
  // Stands (as made by another meanwhile, or from before): a folder it must be.
  if (code == ERROR_ALREADY_EXISTS && IsFolder(folder)) {
    error->clear();
    return true;
  }
  *error = std::error_code(static_cast<int>(code), std::system_category());
  return false;
}

void NarrowToMode(const std::filesystem::path&, unsigned) {}

bool AppendFile::open(const std::filesystem::path& path) {
  close();
  // Only FILE_APPEND_DATA: every write lands at the end of the file.
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  mFd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
  if (mFd < 0) CloseHandle(file);
  return mFd >= 0;
}

bool AppendFile::append(const void* bytes, std::size_t size) {
  const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(mFd));
  if (file == INVALID_HANDLE_VALUE) return false;
  return WriteAll(file, std::string_view(static_cast<const char*>(bytes), size));
}

void AppendFile::close() {
  if (mFd >= 0) _close(mFd);
  mFd = -1;
}

bool ReplaceFileDurably(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path next = path;
  next += L".new";
  const HANDLE file = CreateFileW(next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool written = WriteAll(file, bytes) && FlushFileBuffers(file);
  const bool closed = CloseHandle(file) != 0;
  // Write-through: the rename is on the disk when the call returns.
  if (!written || !closed ||
      !MoveFileExW(next.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(next.c_str());
    return false;
  }
  return true;
}

}  // namespace platform
