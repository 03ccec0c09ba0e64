// Reading a fuzzer input as a little program: bytes, lengths and chunks
// taken from the front. Past the end every read gives zeros and empty chunks,
// so a program simply stops doing anything once its input runs out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/byte_order.h"

class Program {
 public:
  Program(const uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool done() const { return rest_.empty(); }
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  // Little-endian, as in the seeds.
  uint16_t u16() {
    const uint8_t bytes[2] = {byte(), byte()};  // a braced list runs in order
    return tarvo::codec::load_le<uint16_t>(bytes);
  }
  // Up to count bytes, fewer when the input ends first.
  std::span<const uint8_t> take(std::size_t count) {
    const auto chunk = rest_.first(std::min(count, rest_.size()));
    rest_ = rest_.subspan(chunk.size());
    return chunk;
  }
  // A chunk preceded by its 16-bit length.
  std::span<const uint8_t> chunk() { return take(u16()); }

 private:
  std::span<const uint8_t> rest_;
};
