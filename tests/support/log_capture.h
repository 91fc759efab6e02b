// Routes the service log into a temporary folder for the life of the object
// and reads it back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "platform/env.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// Keep one at a time: g_logger is global, and the destructor sets it to null without restoring an
// earlier logger.
class LogCapture {
 public:
  explicit LogCapture(platform::Env* env = platform::Env::Default()) {
    auto writer = std::make_unique<liblog::CLogger>(mDir.path(), env);
    writer->SetLogName("test");
    writer->SetEcho(nullptr);
    mLogger = std::make_unique<Logger>(std::move(writer));
    g_logger = mLogger.get();
  }
  // Runs before the members are destroyed, so g_logger never points to a freed logger. mLogger
  // then goes before mDir, the folder it writes to.
  ~LogCapture() { g_logger = nullptr; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return ReadLogLines(mLogger->writer()->CurrentPath()); }
  // Lines without their "hh:mm:ss " time.
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    // The time takes nine characters: "12:34:56 [Info] up" becomes "[Info] up". Lines of nine or
    // fewer stay whole.
    for (const auto& line : lines()) result.push_back(line.size() > 9 ? line.substr(9) : line);
    return result;
  }
  std::string last() const {
    auto all = messages();
    return all.empty() ? "" : all.back();
  }
  int count(const std::string& text) const {
    int found = 0;
    // Adds one per matching line, however often text occurs in it.
    for (const auto& line : lines()) found += line.find(text) != std::string::npos;
    return found;
  }

 private:
  TempDir mDir;
  std::unique_ptr<Logger> mLogger;
};

}  // namespace testing_support
