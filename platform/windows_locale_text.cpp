// UTF-16 to the ANSI code page.
#include <windows.h>

#include "platform/locale_text.h"

namespace platform {
namespace {

// wchar_t is 16 bits on Windows, so each unit is copied unchanged and surrogate pairs stay intact.
std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

std::string Utf16ToLocaleCharset(std::u16string_view text) {
  if (text.empty()) return {};
  const std::wstring wide = Wide(text);
  const int size = static_cast<int>(wide.size());
  // The first call only measures. Because the size is passed explicitly, no terminator is counted
  // and length is exactly the bytes of the result.
  const int length =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string result(static_cast<std::size_t>(length), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, wide.data(), size, result.data(), length, nullptr, nullptr) !=
      length) {
    return {};
  }
  return result;
}

}  // namespace platform
