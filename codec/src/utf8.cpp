// UTF-8 decoding and encoding on utfcpp's checks, and the escape rule for
// bytes that do not decode.
#include "codec/utf8.h"

#include <algorithm>
#include <iterator>

#include <utf8.h>

namespace tarvo::codec {

namespace {

// No UTF-8 sequence is longer than this.
constexpr std::size_t kMaxSequence = 4;

constexpr bool is_scalar(char32_t code) {
  return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

}  // namespace

Utf8Step utf8_step(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {0, 0, false};
  const char* begin = text.data() + at;
  const auto lead = static_cast<unsigned char>(*begin);
  if (lead < 0x80) return {lead, 1, true};
  // The check looks at a window that holds any whole sequence: the first
  // sequence is valid exactly when the check gets past its lead byte.
  const char* end = begin + std::min(text.size() - at, kMaxSequence);
  if (utf8::find_invalid(begin, end) == begin) return {lead, 1, false};
  const char* next = begin;
  const char32_t code = utf8::unchecked::next(next);
  return {code, static_cast<std::size_t>(next - begin), true};
}

std::size_t utf8_valid_prefix(std::string_view text) {
  return static_cast<std::size_t>(utf8::find_invalid(text.begin(), text.end()) - text.begin());
}

void append_utf8(std::string& out, char32_t code) {
  utf8::unchecked::append(is_scalar(code) ? code : kReplacementCharacter, std::back_inserter(out));
}

std::u32string decode_utf8_escaped(std::string_view text) {
  std::u32string codes;
  codes.reserve(text.size());
  decode_utf8_escaped(text, [&](char32_t code) { codes += code; });
  return codes;
}

void append_utf8_escaped(std::string& out, char32_t code) {
  if (is_byte_escape(code))
    out += static_cast<char>(code - kByteEscapeBase);
  else
    append_utf8(out, code);
}

std::string encode_utf8_escaped(std::u32string_view codes) {
  std::string out;
  out.reserve(codes.size());
  for (const char32_t code : codes) append_utf8_escaped(out, code);
  return out;
}

}  // namespace tarvo::codec
