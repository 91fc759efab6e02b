#include "base/text.h"

#include <optional>

#include "platform/locale_text.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[pos] and advances pos past it. An
// invalid sequence gives nothing and is passed over as its longest valid
// start, the usual "maximal subpart" rule, so no valid byte after it is
// swallowed.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  int extra;
  char32_t value;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return std::nullopt;
  }
  for (int i = 0; i < extra; ++i) {
    if (pos >= text.size()) return std::nullopt;
    const auto next = static_cast<unsigned char>(text[pos]);
    if (next < (i == 0 ? low : 0x80) || next > (i == 0 ? high : 0xBF)) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
    ++pos;
  }
  return value;
}

// Expects a value that is no surrogate and at most U+10FFFF, as both callers' paths ensure. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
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
  return Utf8ToWideWithNuls(text.substr(0, text.find('\0')));
}

std::u16string Utf8ToWideWithNuls(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t value = DecodeUtf8(text, pos).value_or(kReplacement);
    if (value >= 0x10000) {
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
  // A single unit takes at most 3 bytes, and a pair takes 4 for its two units.
  out.reserve(text.size() * 3);
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    char32_t value = text[pos];
    if (value >= 0xD800 && value <= 0xDBFF && pos + 1 < text.size() && text[pos + 1] >= 0xDC00 &&
        text[pos + 1] <= 0xDFFF) {
      // The increment consumes the low surrogate too, so the loop does not meet it again as an
      // unpaired one.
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

std::string CutToUtf16Units(std::string_view text, std::size_t units) {
  std::u16string wide = Utf8ToWide(text);
  // A text that fits is returned with its own bytes, invalid sequences included; only a cut text
  // comes back with U+FFFD in their place.
  if (wide.size() <= units) return std::string(text.substr(0, text.find('\0')));
  std::size_t size = units;
  // With units = 2, "a" followed by U+1F600 would end on D83D, so size drops to 1 and "a" remains.
  // Otherwise WideToUtf8 would turn the lone half into U+FFFD.
  if (size > 0 && wide[size - 1] >= 0xD800 && wide[size - 1] <= 0xDBFF) --size;
  wide.resize(size);
  return WideToUtf8(wide);
}

bool IsValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!DecodeUtf8(text, pos)) return false;
  }
  return true;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Unlike std::tolower, this does not depend on the locale and accepts negative char values.
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
