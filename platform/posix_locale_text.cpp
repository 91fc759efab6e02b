// UTF-16 to the locale's character set through iconv.
#include "platform/locale_text.h"

#include <iconv.h>
#include <langinfo.h>

namespace platform {

// Converts UTF-16 little-endian text to the current locale's character set in one iconv call.
// Empty input, an unsupported character set and a failed conversion all give an empty string.
std::string Utf16ToLocaleCharset(std::u16string_view text) {
  if (text.empty()) return {};
  iconv_t converter = iconv_open(nl_langinfo(CODESET), "UTF-16LE");
  if (converter == reinterpret_cast<iconv_t>(-1)) return {};
  std::string input(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  // Three UTF-16 units get 28 bytes of room; the unused rest is cut off below.
  std::string output(text.size() * 4 + 16, '\0');
  char* in = input.data();
  size_t inLeft = input.size();
  char* out = output.data();
  size_t outLeft = output.size();
  size_t done = iconv(converter, &in, &inLeft, &out, &outLeft);
  iconv_close(converter);
  if (done == static_cast<size_t>(-1)) return {};
  output.resize(output.size() - outLeft);
  return output;
}

}  // namespace platform
