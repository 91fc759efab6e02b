#include "common/logger.h"

Logger* g_logger = nullptr;

void Logger::write(int level, std::string_view message) noexcept {
  try {
    // The writer converts only what is not ASCII, without a copy per line.
    if (mWriter) mWriter->WriteUtf8(level, message);
  } catch (...) {
    // Out of memory while logging: the line is lost, the caller goes on.
  }
}
