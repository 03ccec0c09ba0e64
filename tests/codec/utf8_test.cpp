// The UTF-8 codec: what decodes and what does not, the escapes of bytes that
// do not decode, and that every byte string survives the way to code points
// and back.
#include "codec/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace utf8_test {

using tarvo::codec::kByteEscapeBase;

// Called here with 0x80 to 0xFF alone, since a byte below 0x80 decodes as itself.
constexpr char32_t Esc(unsigned byte) { return kByteEscapeBase + byte; }

struct DecodeRow {
  const char* name;
  std::string bytes;
  std::u32string codes;  // with an escape for each byte that does not decode
  // False as soon as one byte fails, even when the others decode.
  bool valid;
};

// A sequence that fails costs one byte, its lead, and decoding starts again at the next. So C3 C3
// A9 gives an escape for the first C3 and then 0xE9 from the pair C3 A9, and E2 82 A gives two
// escapes and the letter. The zero byte is built with a count, as a plain literal would end at it.
const DecodeRow kDecodeRows[] = {
    {"ascii", "A", {U'A'}, true},
    {"zero byte", std::string(1, '\0'), {0}, true},
    {"lowest two-byte", "\xC2\x80", {0x80}, true},
    {"cyrillic", "\xD0\x90", {0x410}, true},
    {"highest two-byte", "\xDF\xBF", {0x7FF}, true},
    {"lowest three-byte", "\xE0\xA0\x80", {0x800}, true},
    {"euro sign", "\xE2\x82\xAC", {0x20AC}, true},
    {"last before surrogates", "\xED\x9F\xBF", {0xD7FF}, true},
    {"first after surrogates", "\xEE\x80\x80", {0xE000}, true},
    {"highest three-byte", "\xEF\xBF\xBF", {0xFFFF}, true},
    {"lowest four-byte", "\xF0\x90\x80\x80", {0x10000}, true},
    {"emoji", "\xF0\x9F\x98\x80", {0x1F600}, true},
    {"highest code point", "\xF4\x8F\xBF\xBF", {0x10FFFF}, true},
    {"mixed", "a\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80z", {U'a', 0x42F, 0x20AC, 0x1F600, U'z'}, true},
    // Overlong forms.
    {"overlong zero", "\xC0\x80", {Esc(0xC0), Esc(0x80)}, false},
    {"overlong slash", "\xC0\xAF", {Esc(0xC0), Esc(0xAF)}, false},
    {"overlong two-byte top", "\xC1\xBF", {Esc(0xC1), Esc(0xBF)}, false},
    {"overlong three-byte", "\xE0\x9F\xBF", {Esc(0xE0), Esc(0x9F), Esc(0xBF)}, false},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", {Esc(0xF0), Esc(0x8F), Esc(0xBF), Esc(0xBF)}, false},
    // Surrogates.
    {"first high surrogate", "\xED\xA0\x80", {Esc(0xED), Esc(0xA0), Esc(0x80)}, false},
    {"last low surrogate", "\xED\xBF\xBF", {Esc(0xED), Esc(0xBF), Esc(0xBF)}, false},
    // Out of range.
    {"above U+10FFFF", "\xF4\x90\x80\x80", {Esc(0xF4), Esc(0x90), Esc(0x80), Esc(0x80)}, false},
    {"lead F5", "\xF5\x80\x80\x80", {Esc(0xF5), Esc(0x80), Esc(0x80), Esc(0x80)}, false},
    {"lead F8",
     "\xF8\x88\x80\x80\x80",
     {Esc(0xF8), Esc(0x88), Esc(0x80), Esc(0x80), Esc(0x80)},
     false},
    {"lead FF", "\xFF", {Esc(0xFF)}, false},
    // Truncated.
    {"two-byte cut", "\xD0", {Esc(0xD0)}, false},
    {"three-byte cut", "\xE2\x82", {Esc(0xE2), Esc(0x82)}, false},
    {"four-byte cut", "\xF0\x9F\x98", {Esc(0xF0), Esc(0x9F), Esc(0x98)}, false},
    {"cut by ascii",
     "\xE2\x82"
     "A",
     {Esc(0xE2), Esc(0x82), U'A'},
     false},
    {"cut by a lead", "\xC3\xC3\xA9", {Esc(0xC3), 0xE9}, false},
    // Stray continuation bytes.
    {"lone continuation", "\x80", {Esc(0x80)}, false},
    {"continuations between letters", "a\xBF\x80z", {U'a', Esc(0xBF), Esc(0x80), U'z'}, false},
    {"continuation after a whole sequence", "\xD0\x90\x90", {0x410, Esc(0x90)}, false},
};

TEST(Utf8Decode, Table) {
  for (const DecodeRow& row : kDecodeRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tarvo::codec::decode_utf8_escaped(row.bytes), row.codes);
    EXPECT_EQ(tarvo::codec::utf8_valid(row.bytes), row.valid);
    // Encoding must give back the bytes of the refused rows too, not only of the valid ones.
    EXPECT_EQ(tarvo::codec::encode_utf8_escaped(row.codes), row.bytes);
    // Step by step: lengths add up and agree with the codes.
    std::size_t at = 0, n = 0;
    while (at < row.bytes.size()) {
      const tarvo::codec::Utf8Step step = tarvo::codec::utf8_step(row.bytes, at);
      // Stops the test before codes[n] is read past its end, should the steps be more than the
      // codes.
      ASSERT_LT(n, row.codes.size());
      EXPECT_EQ(tarvo::codec::escaped_code(step), row.codes[n]);
      EXPECT_EQ(step.valid, !tarvo::codec::is_byte_escape(row.codes[n]));
      // A step of length 0 inside the text would keep this loop from ever ending, so it must stop
      // the test.
      ASSERT_GE(step.length, 1u);
      // Taking more than one byte here could swallow the lead of a good sequence that follows.
      if (!step.valid) {
        EXPECT_EQ(step.length, 1u);
      }
      at += step.length;
      ++n;
    }
    EXPECT_EQ(at, row.bytes.size());
    EXPECT_EQ(n, row.codes.size());
  }
}

TEST(Utf8Decode, ValidPrefixAndEnd) {
  // The literal is split because a hex escape takes every hex digit after it: c, d and e would be
  // read as part of the byte before. The prefix is a, b, the two bytes of U+0410 and c, 5 bytes,
  // and ends at FF.
  EXPECT_EQ(tarvo::codec::utf8_valid_prefix("ab\xD0\x90"
                                            "c\xFF"
                                            "de"),
            5u);
  EXPECT_EQ(tarvo::codec::utf8_valid_prefix("\x80"), 0u);
  EXPECT_EQ(tarvo::codec::utf8_valid_prefix(""), 0u);
  EXPECT_TRUE(tarvo::codec::utf8_valid(""));
  // Past the end nothing is taken, so no loop can run away.
  const tarvo::codec::Utf8Step end = tarvo::codec::utf8_step("ab", 2);
  // Length tells the end from a bad byte: both are not valid, but a bad byte has length 1.
  EXPECT_EQ(end.length, 0u);
  EXPECT_FALSE(end.valid);
  // A sequence at the end of a longer text decodes there, not before.
  const tarvo::codec::Utf8Step last = tarvo::codec::utf8_step("xy\xE2\x82\xAC", 2);
  EXPECT_TRUE(last.valid);
  EXPECT_EQ(last.code, 0x20ACu);
  // The length counts from the given position, not from the start of the text.
  EXPECT_EQ(last.length, 3u);
}

// What UTF-8 cannot carry is written as U+FFFD, the bytes EF BF BD. The two functions part only at
// the escapes: append_utf8 replaces them like any other surrogate, while append_utf8_escaped
// writes the single byte they stand for.
TEST(Utf8Encode, CodePointsThatUtf8CannotCarry) {
  struct Row {
    const char* name;
    char32_t code;
    std::string plain;    // append_utf8
    std::string escaped;  // append_utf8_escaped
  };
  const Row rows[] = {
      {"ascii", U'A', "A", "A"},
      {"two-byte", 0x7FF, "\xDF\xBF", "\xDF\xBF"},
      {"highest", 0x10FFFF, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"high surrogate", 0xD800, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"low surrogate below the escapes", 0xDC7F, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"first escape", Esc(0x80), "\xEF\xBF\xBD", "\x80"},
      {"last escape", Esc(0xFF), "\xEF\xBF\xBD", "\xFF"},
      {"surrogate above the escapes", 0xDD00, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"above U+10FFFF", 0x110000, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"far above", 0xFFFFFFFF, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both functions add to the end, so each row needs empty strings.
    std::string plain, escaped;
    tarvo::codec::append_utf8(plain, row.code);
    tarvo::codec::append_utf8_escaped(escaped, row.code);
    EXPECT_EQ(plain, row.plain);
    EXPECT_EQ(escaped, row.escaped);
  }
}

// Decodes and encodes again, and expects the same bytes. This can hold for every string because
// the decoder refuses surrogates written as UTF-8: three bytes that spell an escape's code come
// out as three escapes, so an escape in the codes always means one raw byte.
void ExpectRoundTrip(const std::string& bytes) {
  const std::u32string codes = tarvo::codec::decode_utf8_escaped(bytes);
  for (const char32_t c : codes) {
    // Only scalar values and escapes come out.
    EXPECT_TRUE(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF || tarvo::codec::is_byte_escape(c)))
        << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(tarvo::codec::encode_utf8_escaped(codes), bytes);
}

// Pairs cover every two-byte sequence and every lead followed by a byte that cuts it; longer
// sequences are left to the random strings.
TEST(Utf8Escapes, EveryByteAndEveryPairComeBack) {
  for (unsigned a = 0; a < 256; ++a) {
    SCOPED_TRACE(a);
    ExpectRoundTrip(std::string(1, static_cast<char>(a)));
    for (unsigned b = 0; b < 256; ++b) {
      const char pair[] = {static_cast<char>(a), static_cast<char>(b)};
      // The length is given because the array has no closing zero and either byte may itself be
      // zero.
      ExpectRoundTrip(std::string(pair, 2));
    }
  }
}

TEST(Utf8Escapes, RandomStringsComeBack) {
  // Bytes drawn mostly from lead and continuation ranges, where the
  // decoder's decisions are made.
  std::mt19937 random(20240611);
  // The values sit on both sides of the limits for a second byte: after E0 it must be at least A0,
  // after ED at most 9F, after F0 at least 90 and after F4 at most 8F.
  const unsigned char alphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                    0xBF, 0xC0, 0xC1, 0xC2, 0xD0, 0xDF, 0xE0, 0xE2,
                                    0xED, 0xEE, 0xEF, 0xF0, 0xF4, 0xF5, 0xFE, 0xFF};
  // Both ends of a distribution are included, hence the minus one; lengths run from 0 to 12, so
  // the empty string is drawn as well.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1), length(0, 12);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(length(random), '\0');
    for (char& c : bytes) c = static_cast<char>(alphabet[pick(random)]);
    // Prints unprintable bytes as escapes, so a failing string can be read from the log.
    SCOPED_TRACE(testing::PrintToString(bytes));
    ExpectRoundTrip(bytes);
  }
}

TEST(Utf8Escapes, ValidTextHasNoEscapesAndEscapesOnlyBytesThatDoNotDecode) {
  // E9 is the lead of a three-byte sequence, but a space follows, so it alone is escaped and the
  // space is kept.
  const std::string text = "Адрес 10.0.0.\xE9 \xF0\x9F\x98\x80";
  const std::u32string codes = tarvo::codec::decode_utf8_escaped(text);
  EXPECT_EQ(codes, U"Адрес 10.0.0." + std::u32string(1, Esc(0xE9)) + U" \U0001F600");
}

}  // namespace utf8_test
