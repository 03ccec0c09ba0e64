// Byte strings to and from the valid UTF-8 the window system holds.
#include "ui_wx/display_text.h"

namespace {

// Length of the valid UTF-8 sequence at text[at..], 0 when none starts
// there; code gets its value.
size_t SequenceAt(std::string_view text, size_t at, char32_t& code) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char b = byte(0);
  size_t length;
  char32_t least;
  if (b < 0x80) {
    code = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    length = 2, code = b & 0x1F, least = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3, code = b & 0x0F, least = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4, code = b & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool IsByteChar(char32_t code) { return code >= kByteCharBase && code < kByteCharBase + 0x100; }

// The four-byte UTF-8 of the byte character for b.
void PutByteChar(std::string& out, unsigned char b) {
  const char32_t code = kByteCharBase + b;
  out += static_cast<char>(0xF0 | (code >> 18));
  out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (code & 0x3F));
}

}  // namespace

std::string DisplayText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    char32_t code = 0;
    const size_t length = SequenceAt(bytes, at, code);
    if (length == 0 || code == 0 || IsByteChar(code)) {
      PutByteChar(out, static_cast<unsigned char>(bytes[at]));
      ++at;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string BytesOfDisplayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    char32_t code = 0;
    const size_t length = SequenceAt(text, at, code);
    if (length == 0) {
      // Not from DisplayText; kept as it is.
      out += text[at];
      ++at;
    } else {
      if (IsByteChar(code))
        out += static_cast<char>(code - kByteCharBase);
      else
        out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}
