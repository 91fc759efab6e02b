// Shared by the log writer tests: a writer on a temporary program folder
// with a steerable clock (UTC stands in for local time), an echo callback
// that records what it gets, and readers for the raw UTF-16 file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "liblog/clogger.h"
#include "platform/fake_env.h"
#include "tests/support/temp_dir.h"

namespace liblog_test {

namespace fs = std::filesystem;

inline constexpr char kBaseName[] = "kqchadapter64";
// The day the tests run on; names in the tables are relative to it.
inline constexpr char kToday[] = "20240315";

// "kqchadapter64-<date>-NN.log"
inline std::string LogName(std::string_view date, unsigned number) {
  return fmt::format("{}-{}-{:02}.log", kBaseName, date, number);
}

// Every byte pair of a file as one little-endian unit, byte order mark included.
inline std::u16string ReadUnits(const fs::path& path) {
  const std::string bytes = testing_support::ReadFile(path);
  EXPECT_EQ(bytes.size() % 2, 0u) << path;
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return units;
}

inline constexpr char16_t kByteOrderMark = 0xFEFF;  // bytes FF FE

struct EchoedLine {
  int level;
  std::u16string line;
};

// The echo is a plain function pointer, so what it sees is kept process-wide.
class EchoRecorder {
 public:
  static void Record(int level, std::u16string_view line) {
    std::lock_guard<std::mutex> hold(sMutex);
    sLines.push_back({level, std::u16string(line)});
  }
  static std::vector<EchoedLine> Take() {
    std::lock_guard<std::mutex> hold(sMutex);
    return std::move(sLines);
  }

 private:
  static inline std::mutex sMutex;
  static inline std::vector<EchoedLine> sLines;
};

class LogFolderTest : public ::testing::Test {
 protected:
  LogFolderTest() {
    setTimeOfDay(12, 0, 0);
    EchoRecorder::Take();
  }
  ~LogFolderTest() override { stop(); }

  // Moves the clock to hh:mm:ss on kToday.
  void setTimeOfDay(int hour, int minute, int second) {
    mEnv.setWall(mEnv.localMidnight(2024, 3, 15) + hour * 3600 + minute * 60 + second);
  }

  fs::path logDir() const { return mDir.path() / "log"; }
  fs::path logPath(std::string_view date, unsigned number) const {
    return logDir() / LogName(date, number);
  }

  // A file in the log folder; a name ending in "/" makes a folder.
  void makeEntry(const std::string& name) {
    fs::create_directories(logDir());
    if (!name.empty() && name.back() == '/') {
      fs::create_directories(logDir() / name);
    } else {
      std::ofstream(logDir() / name, std::ios::binary) << "\xFF\xFE";
    }
  }

  // Starts the writer the way the service does: construct, name, publish.
  liblog::CLogger& start() {
    auto writer = std::make_unique<liblog::CLogger>(logDir(), &mEnv);
    writer->SetLogName(kBaseName);
    writer->SetEcho(&EchoRecorder::Record);
    mLogger = std::make_unique<Logger>(std::move(writer));
    g_logger = mLogger.get();
    return *mLogger->writer();
  }
  void stop() {
    g_logger = nullptr;
    mLogger.reset();
  }

  testing_support::TempDir mDir;
  platform::FakeEnv mEnv;
  std::unique_ptr<Logger> mLogger;
};

}  // namespace liblog_test
