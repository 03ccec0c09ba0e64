// UTF-8 for the whole program: decoding one sequence at a time, strict
// validation and encoding, and the one rule by which text that does not
// decode still survives a trip through code points.
//
// The rule: a byte that starts no valid sequence stands for itself as the
// code point U+DC00 + byte. Only bytes 0x80 to 0xFF ever fail to decode, so
// the escapes are U+DC80..U+DCFF, lone low surrogates that no valid UTF-8
// text produces; encoding turns each of them back into its byte. A conf.xml
// whose address holds such bytes thus comes back byte for byte when written.
//
// Valid means what Unicode calls well-formed: the shortest form of a code
// point up to U+10FFFF that is not a surrogate, wholly inside the text.
// Overlong forms, encoded surrogates, values above U+10FFFF, stray
// continuation bytes and sequences cut short are not valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::codec {

// What one step through a text finds at its position.
struct Utf8Step {
  char32_t code;       // the decoded code point; for a byte that does not decode, that byte
  std::size_t length;  // bytes taken, 1 to 4; 1 for a byte that does not decode
  bool valid;          // false when no valid sequence starts at the position
};

// Decodes the sequence that starts at text[at]. Past the end of text it
// returns {0, 0, false}.
Utf8Step utf8_step(std::string_view text, std::size_t at);

// Bytes of the longest valid front of text; text.size() when all is valid.
std::size_t utf8_valid_prefix(std::string_view text);
inline bool utf8_valid(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

// Put in place of a code point that UTF-8 cannot carry.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends the UTF-8 of code: one to four bytes. A surrogate or a value above
// U+10FFFF appends U+FFFD instead.
void append_utf8(std::string& out, char32_t code);

// The escape of byte b is kByteEscapeBase + b.
inline constexpr char32_t kByteEscapeBase = 0xDC00;

constexpr bool is_byte_escape(char32_t code) {
  return code >= kByteEscapeBase + 0x80 && code <= kByteEscapeBase + 0xFF;
}

// The code point a step stands for: the decoded one, or the byte's escape.
constexpr char32_t escaped_code(const Utf8Step& step) {
  return step.valid ? step.code : kByteEscapeBase + step.code;
}

// Hands sink every code point of text in order, an escape for each byte that
// does not decode.
template <typename Sink>
void decode_utf8_escaped(std::string_view text, Sink&& sink) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = utf8_step(text, at);
    sink(escaped_code(step));
    at += step.length;
  }
}
std::u32string decode_utf8_escaped(std::string_view text);

// Appends code as UTF-8, an escape as the byte it stands for; other
// surrogates and values above U+10FFFF append U+FFFD.
void append_utf8_escaped(std::string& out, char32_t code);
std::string encode_utf8_escaped(std::u32string_view codes);

}  // namespace tarvo::codec
