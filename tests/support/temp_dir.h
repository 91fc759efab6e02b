// Test helpers: a temporary folder removed at the end of the test, and the
// lines of a UTF-16LE log file as UTF-8.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"

namespace testing_support {

class TempDir {
 public:
  // A new folder of a random name: create_directory reports a name that
  // exists, so no other test's folder is ever shared.
  TempDir() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      char name[32];
      std::snprintf(name, sizeof name, "kqtest-%08x%08x", random(), random());
      if (std::filesystem::create_directory(base / name)) {
        mPath = base / name;
        // Owner-only, as mkdtemp makes it.
        std::filesystem::permissions(mPath, std::filesystem::perms::owner_all);
        return;
      }
    }
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(mPath, error);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Lines of a log file without the byte order mark and CR LF.
inline std::vector<std::string> ReadLogLines(const std::filesystem::path& path) {
  std::string bytes = ReadFile(path);
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') bytes.erase(0, 2);
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
    lines.push_back(WideToUtf8(text.substr(start, end - start)));
  }
  return lines;
}

}  // namespace testing_support
