// Byte strings to and from the valid UTF-8 the window system holds, on the
// shared UTF-8 codec.
#include "ui_wx/display_text.h"

#include <cstddef>

#include "codec/utf8.h"

namespace {

bool IsByteChar(char32_t code) { return code >= kByteCharBase && code < kByteCharBase + 0x100; }

}  // namespace

std::string DisplayText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    const tarvo::codec::Utf8Step step = tarvo::codec::utf8_step(bytes, at);
    if (!step.valid || step.code == 0 || IsByteChar(step.code)) {
      // One byte at a time: the lead byte of a byte character's own encoding too.
      tarvo::codec::append_utf8(out, kByteCharBase + static_cast<unsigned char>(bytes[at]));
      ++at;
    } else {
      out.append(bytes.substr(at, step.length));
      at += step.length;
    }
  }
  return out;
}

std::string BytesOfDisplayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const tarvo::codec::Utf8Step step = tarvo::codec::utf8_step(text, at);
    if (!step.valid)
      out += text[at];  // not from DisplayText; kept as it is
    else if (IsByteChar(step.code))
      out += static_cast<char>(step.code - kByteCharBase);
    else
      out.append(text.substr(at, step.length));
    at += step.length;
  }
  return out;
}
