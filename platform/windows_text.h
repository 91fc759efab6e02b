// UTF-8 <-> UTF-16 for the Windows platform files: the service's text is
// UTF-8, the system's wide calls take UTF-16. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Empty for empty or invalid input.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view wide);

}  // namespace platform
