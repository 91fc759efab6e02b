// The process-wide log facade. LogMessage(level, "text {}", args...) is the
// one logging call; levels are 1 Debug, 2 Info, 3 Warning, 4 Error.
// Nothing is formatted or written while g_logger is unset.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <string_view>

#include "liblog/clogger.h"

enum LogLevel { Debug = 1, Info = 2, Warning = 3, Error = 4 };

class Logger final {
 public:
  explicit Logger(std::unique_ptr<liblog::CLogger> writer) : mWriter(std::move(writer)) {}
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one UTF-8 message; an empty one is dropped. Never throws.
  void write(int level, std::string_view message) noexcept;
  liblog::CLogger* writer() { return mWriter.get(); }

 private:
  std::unique_ptr<liblog::CLogger> mWriter;
};

// Set by the entry point once the writer is ready; cleared before it goes.
extern Logger* g_logger;

template <typename... Args>
void LogMessage(int level, fmt::format_string<Args...> format, Args&&... args) noexcept {
  Logger* logger = g_logger;
  if (logger == nullptr) return;
  try {
    // Formatted into a buffer on the stack: most lines need no allocation.
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
    logger->write(level, std::string_view(line.data(), line.size()));
  } catch (...) {
    // Logging never fails the caller's operation.
  }
}
