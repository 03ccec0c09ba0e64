// Numbers in a fixed byte order: the bytes each order gives, on any host and
// at any alignment.
#include "codec/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

namespace byte_order_test {

template <typename T>
struct Row {
  const char* name;
  T value;
  std::array<uint8_t, sizeof(T)> little;  // the bytes, least significant first
};

// Stored and loaded at every offset of a buffer, so unaligned places count.
template <typename T>
void CheckRows(std::initializer_list<Row<T>> rows) {
  // For each row the big-endian bytes are the little-endian ones reversed, so a row states one
  // order only: {0x34, 0x12} gives {0x12, 0x34} for 0x1234.
  for (const Row<T>& row : rows) {
    SCOPED_TRACE(row.name);
    std::array<uint8_t, sizeof(T)> big;
    for (std::size_t i = 0; i < sizeof(T); ++i) big[i] = row.little[sizeof(T) - 1 - i];
    for (std::size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(offset);
      // Sixteen bytes leave room at the last offset: an 8-byte number at 7 ends at byte 14, with
      // one byte after it to watch.
      uint8_t buffer[16] = {};
      tarvo::codec::store_le(buffer + offset, row.value);
      EXPECT_EQ(std::memcmp(buffer + offset, row.little.data(), sizeof(T)), 0);
      EXPECT_EQ(tarvo::codec::load_le<T>(buffer + offset), row.value);
      // The new fill wipes the little-endian bytes, so the next comparison sees only what store_be
      // wrote, and it marks the bytes around the number.
      std::memset(buffer, 0xAA, sizeof buffer);
      tarvo::codec::store_be(buffer + offset, row.value);
      EXPECT_EQ(std::memcmp(buffer + offset, big.data(), sizeof(T)), 0);
      EXPECT_EQ(tarvo::codec::load_be<T>(buffer + offset), row.value);
      // Nothing around the number is touched.
      for (std::size_t i = 0; i < sizeof buffer; ++i) {
        if (i < offset || i >= offset + sizeof(T)) {
          EXPECT_EQ(buffer[i], 0xAA) << i;
        }
      }
    }
  }
}

TEST(ByteOrder, Integers) {
  CheckRows<uint8_t>({{"byte", 0xA5, {0xA5}}});
  // The top bit set must not spread as a sign when the bytes are put together again.
  CheckRows<uint16_t>({{"u16", 0x1234, {0x34, 0x12}}, {"u16 top bit", 0x8001, {0x01, 0x80}}});
  CheckRows<uint32_t>({{"u32", 0x12345678, {0x78, 0x56, 0x34, 0x12}},
                       {"LOAD mode", 0x44414F4C, {'L', 'O', 'A', 'D'}},
                       {"VLKM magic", 0x4D4B4C56, {'V', 'L', 'K', 'M'}}});
  CheckRows<uint64_t>({{"u64", 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}}});
  // Negative values are expected in two's complement: -32768 is 0x8000, so its low byte 0x00 comes
  // first.
  CheckRows<int16_t>({{"i16 minus one", -1, {0xFF, 0xFF}}, {"i16 lowest", -32768, {0x00, 0x80}}});
  CheckRows<int32_t>({{"i32 minus two", -2, {0xFE, 0xFF, 0xFF, 0xFF}},
                      {"i32 lowest", std::numeric_limits<int32_t>::min(), {0, 0, 0, 0x80}}});
}

TEST(ByteOrder, FloatingPointAsIeeeBytes) {
  // -2.5 is 1.25 times 2 with the sign bit set, 0xC0200000, and its bytes are listed from the low
  // end.
  CheckRows<float>({{"one", 1.0f, {0x00, 0x00, 0x80, 0x3F}},
                    {"minus two and a half", -2.5f, {0x00, 0x00, 0x20, 0xC0}}});
  CheckRows<double>({{"one", 1.0, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
                     {"sample rate", 400000.0, {0, 0, 0, 0, 0, 0x6A, 0x18, 0x41}}});
}

}  // namespace byte_order_test
