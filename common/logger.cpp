#include "common/logger.h"

#include "base/text.h"

Logger* g_logger = nullptr;

void Logger::write(int level, std::string_view message) noexcept {
  try {
    std::u16string text = Utf8ToWide(message);
    if (text.empty() || !mWriter) return;
    mWriter->Write(level, text);
  } catch (...) {
    // Out of memory while logging: the line is lost, the caller goes on.
  }
}
