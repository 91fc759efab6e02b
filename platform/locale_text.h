// Text in the current locale's character set (the ANSI code page on
// Windows). POSIX (iconv) in posix_locale_text.cpp, Windows in
// windows_locale_text.cpp. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Converts UTF-16 text to the character set of the current locale (the ANSI
// code page on Windows); empty on failure.
std::string Utf16ToLocaleCharset(std::u16string_view text);

}  // namespace platform
