#include "link/wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tarvo::link::wire;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Adds no terminating zero, so the text cases append it together with the padding: "conf.xml" plus
// zeros(4) is one terminator and three padding bytes.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

struct BuildCase {
  const char* name;
  // Gets the whole buffer and returns the length reported by finish(). Some cases capture strings
  // of the test by reference, so the table must not outlive them.
  std::function<std::size_t(std::span<uint8_t>)> build;
  Bytes expected;
};

TEST(LinkWireBuilder, BuildsByteExactMessages) {
  const std::string eight = "abcdefgh";
  const Bytes data512(512, 0x5A);
  const std::string too_long(1013, 'x');  // 1014 bytes with its zero: one word too many
  const std::string longest(1011, 'y');   // 1012 bytes: fills the payload exactly
  const BuildCase cases[] = {
      {"open conf.xml for reading",
       [](std::span<uint8_t> f) {
         // Length 0x1C is 28: 8 for the header, 8 fixed, 12 for the padded text. The reference
         // holds 8, the distance from itself to the text, and 9, the characters plus the zero
         // without padding.
         MessageBuilder m(f, 0x12, kFO, 8);
         m.append_block(0, "conf.xml", 8, BlockKind::Text);
         m.put_u32(4, kModeLoad);
         return m.finish();
       },
       Bytes{0x1C, 0, 0x12, 0, 'F', 'O', 8, 0, 8, 0, 9, 0, 'L', 'O', 'A', 'D'} + text_bytes("conf.xml") + zeros(4)},
      {"stream start",
       [](std::span<uint8_t> f) {
         // The two bytes of this id differ, so the expected 02 01 proves that the low byte goes
         // first.
         MessageBuilder m(f, 0x0102, kSC, 4);
         m.put_u32(0, 1);
         return m.finish();
       },
       Bytes{0x0C, 0, 0x02, 0x01, 'S', 'C', 4, 0, 1, 0, 0, 0}},
      {"stream stop",
       [](std::span<uint8_t> f) {
         MessageBuilder m(f, 0x0102, kSC, 4);
         m.put_u32(0, 0);
         return m.finish();
       },
       Bytes{0x0C, 0, 0x02, 0x01, 'S', 'C', 4, 0, 0, 0, 0, 0}},
      {"command of eight characters",
       [&](std::span<uint8_t> f) {
         // Eight characters fill two words exactly, so the terminating zero forces a third: 8 + 4
         // + 12 = 24 bytes.
         MessageBuilder m(f, 7, kDC, 4);
         m.append_block(0, eight.data(), eight.size(), BlockKind::Text);
         return m.finish();
       },
       Bytes{24, 0, 7, 0, 'D', 'C', 4, 0, 4, 0, 9, 0} + text_bytes(eight) + zeros(4)},
      {"empty command text still takes a word",
       [](std::span<uint8_t> f) {
         MessageBuilder m(f, 7, kDC, 4);
         m.append_block(0, "", 0, BlockKind::Text);
         return m.finish();
       },
       Bytes{16, 0, 7, 0, 'D', 'C', 4, 0, 4, 0, 1, 0} + zeros(4)},
      {"time message",
       [](std::span<uint8_t> f) {
         MessageBuilder m(f, 9, kDT, 8);
         m.put_u64(0, 0x0102030405060708);
         return m.finish();
       },
       Bytes{16, 0, 9, 0, 'D', 'T', 8, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"data block of 512 bytes at position 0",
       [&](std::span<uint8_t> f) {
         MessageBuilder m(f, 3, kFD, 8);
         m.put_u32(0, 0);
         // The reference sits at payload offset 4 and the block starts at 8, so the stored
         // distance is 4. The length is 8 + 8 + 512 = 528, or 0x0210.
         m.append_block(4, data512.data(), data512.size(), BlockKind::Data);
         return m.finish();
       },
       Bytes{0x10, 0x02, 3, 0, 'F', 'D', 8, 0, 0, 0, 0, 0, 4, 0, 0, 2} + data512},
      {"odd data block is padded",
       [](std::span<uint8_t> f) {
         MessageBuilder m(f, 3, kFD, 8);
         // The size stays 5 although the block takes 8 bytes. Offset 0 is not written here, yet
         // zeros are expected there, so the builder has to clear the fixed part itself.
         m.append_block(4, "\x01\x02\x03\x04\x05", 5, BlockKind::Data);
         return m.finish();
       },
       Bytes{24, 0, 3, 0, 'F', 'D', 8, 0, 0, 0, 0, 0, 4, 0, 5, 0, 1, 2, 3, 4, 5, 0, 0, 0}},
      {"closing data block after 1000 bytes",
       [](std::span<uint8_t> f) {
         MessageBuilder m(f, 3, kFD, 8);
         // 1000 is 0x03E8. With no block appended, the reference keeps offset 0 and size 0.
         m.put_u32(0, 1000);
         return m.finish();
       },
       Bytes{0x10, 0, 3, 0, 'F', 'D', 8, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0}},
      {"text that does not fit is left out",
       [&](std::span<uint8_t> f) {
         MessageBuilder m(f, 5, kDC, 4);
         // A refused append must leave the frame as it was: length 12 and a zero reference. The
         // text would need 1016 bytes after padding, 1028 in total.
         EXPECT_FALSE(m.append_block(0, too_long.data(), too_long.size(), BlockKind::Text));
         return m.finish();
       },
       Bytes{12, 0, 5, 0, 'D', 'C', 4, 0, 0, 0, 0, 0}},
      {"text that fills the payload exactly",
       [&](std::span<uint8_t> f) {
         MessageBuilder m(f, 5, kDC, 4);
         // 1012 is already a multiple of four, so the terminator is the only zero added. 12 + 1012
         // gives 1024, stored as 00 04.
         EXPECT_TRUE(m.append_block(0, longest.data(), longest.size(), BlockKind::Text));
         return m.finish();
       },
       Bytes{0x00, 0x04, 5, 0, 'D', 'C', 4, 0, 4, 0, 0xF4, 0x03} + text_bytes(longest) + zeros(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame(kMaxBuilt, 0xEE);  // stale bytes must not leak into the message
    const std::size_t length = c.build(frame);
    frame.resize(length);
    EXPECT_EQ(frame, c.expected);
  }
}

struct RefCase {
  const char* name;
  Bytes payload;
  std::size_t ref_pos;
  BlockKind kind;
  std::optional<Bytes> expected;
};

TEST(LinkWireRef, ChecksEveryValidityRule) {
  const RefCase cases[] = {
      {"data block behind the reference",
       {4, 0, 2, 0, 0xAA, 0xBB},
       0,
       BlockKind::Data,
       Bytes{0xAA, 0xBB}},
      {"reference at offset 4 counts from itself",
       {0, 0, 0, 0, 4, 0, 1, 0, 0x11},
       4,
       BlockKind::Data,
       Bytes{0x11}},
      {"offset 2 overlaps the reference", {2, 0, 2, 0, 0, 0}, 0, BlockKind::Data, std::nullopt},
      {"size 0", {4, 0, 0, 0, 1}, 0, BlockKind::Data, std::nullopt},
      {"block runs past the payload", {4, 0, 3, 0, 1, 2}, 0, BlockKind::Data, std::nullopt},
      {"reference itself past the payload", {4, 0}, 0, BlockKind::Data, std::nullopt},
      {"text ends in zero", {4, 0, 3, 0, 'h', 'i', 0}, 0, BlockKind::Text, Bytes{'h', 'i', 0}},
      {"text without its zero", {4, 0, 2, 0, 'h', 'i'}, 0, BlockKind::Text, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = ref_block(c.payload, c.ref_pos, c.kind);
    ASSERT_EQ(block.has_value(), c.expected.has_value());
    if (block) {
      EXPECT_EQ(Bytes(block->begin(), block->end()), *c.expected);
    }
  }
}

// Fills the message with the low byte of the id, then overwrites the first four bytes. The code
// and fixed size fields therefore carry the fill value too. The length must be at least 4 for the
// two stores to fit.
Bytes message_of(std::size_t length, uint16_t id) {
  Bytes m(length, static_cast<uint8_t>(id));
  store_u16(m.data(), static_cast<uint16_t>(length));
  store_u16(m.data() + 2, id);
  return m;
}

struct Recorder final : FrameSink {
  std::vector<Bytes> messages;
  int framing_errors = 0;
  // Puts the message together again from the parsed header fields, so comparing it with the bytes
  // sent also checks the header decoding. The payload is only a view and is copied to be compared
  // later.
  void on_message(const LinkHeader& header, std::span<const uint8_t> payload) override {
    Bytes m(kHeaderSize);
    store_u16(m.data(), header.length);
    store_u16(m.data() + 2, header.id);
    store_u16(m.data() + 4, header.code);
    store_u16(m.data() + 6, header.fixed_size);
    m.insert(m.end(), payload.begin(), payload.end());
    messages.push_back(m);
  }
  void on_framing_error() override { ++framing_errors; }
};

struct FeedCase {
  const char* name;
  std::vector<Bytes> receives;
  std::vector<Bytes> expected;
  int framing_errors;
};

TEST(LinkFrameAssembler, CutsStreamsIntoMessages) {
  const Bytes a = message_of(20, 1), b = message_of(12, 2), full = message_of(4096, 3);
  Bytes many;  // larger than the assembler's buffer
  std::vector<Bytes> many_expected;
  for (uint16_t i = 0; i < 10; ++i) {
    many_expected.push_back(message_of(1000 + i, 10 + i));
    many = many + many_expected.back();
  }
  Bytes bad7 = message_of(8, 4), bad4097 = message_of(8, 5);
  store_u16(bad7.data(), 7);
  store_u16(bad4097.data(), 4097);

  const FeedCase cases[] = {
      {"split after three bytes",
       {Bytes(a.begin(), a.begin() + 3), Bytes(a.begin() + 3, a.end())},
       {a},
       0},
      {"split inside the header and the payload",
       {Bytes(a.begin(), a.begin() + 7), Bytes(a.begin() + 7, a.begin() + 15),
        Bytes(a.begin() + 15, a.end())},
       {a},
       0},
      {"two in one receive, in order", {a + b}, {a, b}, 0},
      {"one and a half, then the rest",
       {a + Bytes(b.begin(), b.begin() + 5), Bytes(b.begin() + 5, b.end())},
       {a, b},
       0},
      {"receive larger than the buffer", {many}, many_expected, 0},
      {"a 4096-byte message", {full}, {full}, 0},
      {"length 7 drops the rest of the receive", {a + bad7 + b}, {a}, 1},
      {"length 4097", {bad4097 + a}, {}, 1},
      {"starts afresh after a framing error", {bad7 + a, b}, {b}, 1},
      {"error found in the second pass of a large receive", {many + bad7 + a}, many_expected, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    FrameAssembler assembler(&recorder);
    for (const auto& r : c.receives) assembler.feed(r);
    EXPECT_EQ(recorder.messages, c.expected);
    EXPECT_EQ(recorder.framing_errors, c.framing_errors);
  }
}

TEST(LinkFrameAssembler, HoldsPartialMessageUntilComplete) {
  Recorder recorder;
  FrameAssembler assembler(&recorder);
  const Bytes m = message_of(100, 1);
  assembler.feed(std::span(m).first(60));
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_EQ(assembler.fill(), 60);
  assembler.feed(std::span(m).subspan(60));
  EXPECT_EQ(recorder.messages, std::vector<Bytes>{m});
  EXPECT_EQ(assembler.fill(), 0);
}

// The length field may be smaller than the datagram but not larger: 12 with 20 bytes received
// gives a payload of 12 - 8 = 4, while 12 with 10 received is refused.
TEST(LinkWireDatagram, AppliesTheDatagramRule) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<std::size_t> payload_size;
  };
  Bytes longer = message_of(12, 1);
  longer.resize(20);  // trailing bytes beyond length are not part of the message
  Bytes claims_more = message_of(12, 1);
  claims_more.resize(10);
  Bytes seven = message_of(8, 1);
  store_u16(seven.data(), 7);
  const Case cases[] = {
      {"exact", message_of(12, 1), 4},
      {"shorter length than received", longer, 4},
      {"header only", message_of(8, 1), 0},
      {"fewer than 8 bytes", Bytes{8, 0, 1, 0, 0}, std::nullopt},
      {"length below 8", seven, std::nullopt},
      {"length beyond what was received", claims_more, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = datagram_message(c.datagram);
    ASSERT_EQ(message.has_value(), c.payload_size.has_value());
    if (message) {
      EXPECT_EQ(message->payload.size(), *c.payload_size);
    }
  }
}

}  // namespace

namespace assembler_in_place_test {

// Where each payload was handed over, with its bytes.
struct Placer final : FrameSink {
  std::vector<const uint8_t*> at;
  std::vector<Bytes> messages;
  int framing_errors = 0;
  void on_message(const LinkHeader& header, std::span<const uint8_t> payload) override {
    at.push_back(payload.data());
    Bytes m(kHeaderSize);
    store_u16(m.data(), header.length);
    store_u16(m.data() + 2, header.id);
    m.insert(m.end(), payload.begin(), payload.end());
    messages.push_back(m);
  }
  void on_framing_error() override { ++framing_errors; }
};

Bytes head_of(const Bytes& m) {  // the header bytes that Placer keeps
  Bytes h(m.begin(), m.begin() + 4);
  h.resize(kHeaderSize, 0);
  return h + Bytes(m.begin() + kHeaderSize, m.end());
}

bool inside(const uint8_t* p, const Bytes& bytes) {
  return p >= bytes.data() && p < bytes.data() + bytes.size();
}

TEST(LinkFrameAssemblerInPlace, HandsWholeMessagesOverWhereTheyLie) {
  const Bytes a = message_of(20, 1), b = message_of(300, 2), c = message_of(12, 3);
  const Bytes first = a + Bytes(b.begin(), b.begin() + 100);
  const Bytes second = Bytes(b.begin() + 100, b.end()) + c;
  Placer placer;
  FrameAssembler assembler(&placer);
  assembler.feed(first);
  assembler.feed(second);
  ASSERT_EQ(placer.messages, (std::vector<Bytes>{head_of(a), head_of(b), head_of(c)}));
  EXPECT_EQ(placer.at[0], first.data() + kHeaderSize);
  // Only the message cut by the end of a receive was gathered elsewhere.
  EXPECT_FALSE(inside(placer.at[1], first) || inside(placer.at[1], second));
  EXPECT_EQ(placer.at[2], second.data() + 200 + kHeaderSize);
}

TEST(LinkFrameAssemblerInPlace, CompletesHeldMessagesAcrossReceives) {
  const Bytes a = message_of(20, 1), b = message_of(12, 2);
  Bytes bad7 = message_of(8, 4);
  store_u16(bad7.data(), 7);
  auto part = [](const Bytes& m, std::size_t from, std::size_t to) {
    return Bytes(m.begin() + static_cast<std::ptrdiff_t>(from),
                 m.begin() + static_cast<std::ptrdiff_t>(to));
  };
  std::vector<Bytes> one_by_one;
  for (uint8_t byte : a) one_by_one.push_back({byte});
  std::vector<int32_t> one_by_one_fill;
  for (int32_t i = 1; i < 20; ++i) one_by_one_fill.push_back(i);
  one_by_one_fill.push_back(0);

  const struct {
    const char* name;
    std::vector<Bytes> receives;
    std::vector<Bytes> expected;
    std::vector<int32_t> fill_after;
    int framing_errors;
  } cases[] = {
      {"completed, then whole ones and a new tail",
       {a + part(b, 0, 5), part(b, 5, 12) + a + part(b, 0, 3), part(b, 3, 12)},
       {a, b, a, b},
       {5, 3, 0},
       0},
      {"one byte at a time", one_by_one, {a}, one_by_one_fill, 0},
      {"an empty receive keeps what is held",
       {part(a, 0, 3), {}, part(a, 3, 20)},
       {a},
       {3, 3, 0},
       0},
      {"a held header of length 7 drops the rest of its receive",
       {part(bad7, 0, 3), part(bad7, 3, 8) + a, b},
       {b},
       {3, 0, 0},
       1},
      {"a held message may be 4096 bytes",
       {part(message_of(4096, 5), 0, 4000), part(message_of(4096, 5), 4000, 4096)},
       {message_of(4096, 5)},
       {4000, 0},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Placer placer;
    FrameAssembler assembler(&placer);
    std::vector<int32_t> fill;
    for (const auto& r : c.receives) {
      assembler.feed(r);
      fill.push_back(assembler.fill());
    }
    std::vector<Bytes> expected;
    for (const auto& m : c.expected) expected.push_back(head_of(m));
    EXPECT_EQ(placer.messages, expected);
    EXPECT_EQ(fill, c.fill_after);
    EXPECT_EQ(placer.framing_errors, c.framing_errors);
  }
}

}  // namespace assembler_in_place_test
