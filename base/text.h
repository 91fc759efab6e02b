// Conversions between UTF-8, UTF-16 and the locale's character set.
// Stateless and safe from any thread; failures give an empty text.
#pragma once

#include <string>
#include <string_view>

// UTF-8 up to its first NUL to UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToWide(std::string_view text);
// The whole of a UTF-8 text to UTF-16, NULs included; invalid sequences
// become U+FFFD.
std::u16string Utf8ToWideWithNuls(std::string_view text);
// UTF-16 up to its first NUL to UTF-8; unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view text);
// UTF-16 to the character set of the current locale.
std::string WideToAnsi(std::u16string_view text);

// UTF-8 text cut to at most units UTF-16 units, as a fixed UTF-16 buffer
// would hold it; a surrogate pair is never split.
std::string CutToUtf16Units(std::string_view text, std::size_t units);

// Whether text is well-formed UTF-8 throughout, NULs included: no stray or
// missing continuation byte, no overlong form, no surrogate, nothing above
// U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Whether two texts are equal when ASCII letters are compared without case
// (host names, header names); other bytes compare as they are.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
