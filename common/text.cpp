/*
 * Converts between UTF-8 and UTF-16 by way of single code points, and passes UTF-16 to the
 * platform for the locale's charset. Malformed input never fails the two Unicode conversions: each
 * bad piece becomes U+FFFD and decoding goes on. Both stop at the first NUL.
 */
#include "common/text.h"

#include "platform/platform.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[pos]; advances pos past what it used.
char32_t DecodeUtf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  int extra;
  char32_t value;
  char32_t minimum;
  // Leads C0 and C1 could only start overlong forms, and those above F4 only values past U+10FFFF,
  // so they are refused here like stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return kReplacement;
  }
  for (int i = 0; i < extra; ++i) {
    if (pos >= text.size()) return kReplacement;
    const auto next = static_cast<unsigned char>(text[pos]);
    // The offending byte is not consumed, so it is decoded afresh: E2 41 gives U+FFFD and then
    // "A".
    if ((next & 0xC0) != 0x80) return kReplacement;
    value = (value << 6) | (next & 0x3F);
    ++pos;
  }
  // Rejects overlong forms, such as E0 80 AF, which yields 2F, below the minimum 800, and encoded
  // surrogates.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return kReplacement;
  }
  return value;
}

void AppendUtf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

}  // namespace

std::u16string Utf8ToWide(std::string_view text) {
  // Without a NUL, find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t value = DecodeUtf8(text, pos);
    if (value >= 0x10000) {
      // U+1F600 leaves F600, whose upper ten bits give D83D and lower ten DE00.
      value -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (value >> 10));
      out += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    } else {
      out += static_cast<char16_t>(value);
    }
  }
  return out;
}

std::string WideToUtf8(std::u16string_view text) {
  text = text.substr(0, text.find(u'\0'));
  std::string out;
  // Enough for any input: one unit needs at most three bytes, and a surrogate pair needs four for
  // two units.
  out.reserve(text.size() * 3);
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    char32_t value = text[pos];
    if (value >= 0xD800 && value <= 0xDBFF && pos + 1 < text.size() && text[pos + 1] >= 0xDC00 &&
        text[pos + 1] <= 0xDFFF) {
      // The increment consumes the low half, so the loop does not see it again as a lone
      // surrogate.
      value = 0x10000 + ((value - 0xD800) << 10) + (text[++pos] - 0xDC00);
    } else if (value >= 0xD800 && value <= 0xDFFF) {
      value = kReplacement;
    }
    AppendUtf8(out, value);
  }
  return out;
}

std::string WideToAnsi(std::u16string_view text) {
  if (text.empty()) return {};
  return platform::Utf16ToLocaleCharset(text);
}
