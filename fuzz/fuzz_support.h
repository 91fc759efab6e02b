// Helpers shared by the fuzz targets: a scratch folder that lives as long
// as the fuzzing process, on memory when the machine has /dev/shm so that
// the journal's syncs stay cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kqfuzz {

inline std::string Text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Removes the folders it holds when the process ends normally, also those
// of scratch folders that the targets keep on the heap for the whole run.
class ScratchCleaner {
 public:
  static ScratchCleaner& instance() {
    static ScratchCleaner cleaner;
    return cleaner;
  }
  void add(const std::filesystem::path& path) { mPaths.push_back(path); }
  ~ScratchCleaner() {
    std::error_code error;
    for (const auto& path : mPaths) std::filesystem::remove_all(path, error);
  }

 private:
  std::vector<std::filesystem::path> mPaths;
};

// A fresh folder, removed when the process ends normally.
class ScratchDir {
 public:
  ScratchDir() {
    const std::filesystem::path shm = "/dev/shm";
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::is_directory(shm, error) ? shm : std::filesystem::temp_directory_path();
    std::string pattern = (base / "kqfuzz-XXXXXX").string();
    mPath = mkdtemp(pattern.data());
    ScratchCleaner::instance().add(mPath);
  }
  ~ScratchDir() {
    std::error_code error;
    std::filesystem::remove_all(mPath, error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The input cut at each zero byte, for targets that take several texts.
inline std::vector<std::string> SplitAtZero(const std::string& text) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == '\0') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

}  // namespace kqfuzz
