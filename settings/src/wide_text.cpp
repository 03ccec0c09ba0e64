// Wide text from and to the 8-bit text of files and links, on the shared
// UTF-8 codec and its escapes for bytes that do not decode. Where wchar_t has
// 16 bits, code points above U+FFFF travel as surrogate pairs.
#include <cstddef>
#include <string>
#include <string_view>

#include "codec/utf8.h"
#include "settings/settings.h"

namespace tarvo::settings {

namespace {

void PutWide(std::wstring& out, char32_t code) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (code >> 10));
      out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
      return;
    }
  }
  out += static_cast<wchar_t>(code);
}

}  // namespace

std::wstring WideFromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  tarvo::codec::decode_utf8_escaped(text, [&](char32_t code) { PutWide(out, code); });
  return out;
}

std::string Utf8FromWide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t code = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      code &= 0xFFFF;
      if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size()) {
        const char32_t low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          tarvo::codec::append_utf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
    }
    tarvo::codec::append_utf8_escaped(out, code);
  }
  return out;
}

}  // namespace tarvo::settings
