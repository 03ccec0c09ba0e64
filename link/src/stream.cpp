// Sample stream decoding: repeated messages dropped by sequence number, the
// latest stamp kept, samples turned into 32-bit values for the callback,
// and the stream's health figures and arrival times counted on the way.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "link/core.h"

using namespace tarvo::link::wire;

namespace tarvo::link::core {

namespace {

constexpr std::size_t kSamplesMax = 1024;  // the conversion area of the core

std::size_t bytes_per_sample(uint16_t code) {
  switch (code) {
    case kI2:
      return 2;
    case kI3:
      return 3;
    case kI4:
      return 4;
    default:
      return 0;
  }
}

// Converts count samples (count <= kSamplesMax) into out: 16-bit samples in
// the low half, 24-bit samples in bits 8 to 31, 32-bit samples as they are.
void convert(std::size_t width, const uint8_t* in, std::size_t count, int32_t* out) {
  switch (width) {
    case 2:
      for (std::size_t i = 0; i < count; ++i, in += 2) out[i] = static_cast<int32_t>(load_u16(in));
      break;
    case 3:
      for (std::size_t i = 0; i < count; ++i, in += 3)
        out[i] = static_cast<int32_t>(static_cast<uint32_t>(in[0]) << 8 |
                                      static_cast<uint32_t>(in[1]) << 16 |
                                      static_cast<uint32_t>(in[2]) << 24);
      break;
    default:
      for (std::size_t i = 0; i < count; ++i, in += 4) out[i] = static_cast<int32_t>(load_u32(in));
      break;
  }
}

// 32-bit samples are handed over inside the received message when the host
// reads them as they lie there.
bool usable_in_place(const uint8_t* block) {
  return std::endian::native == std::endian::little &&
         reinterpret_cast<std::uintptr_t>(block) % alignof(int32_t) == 0;
}

}  // namespace

// Gaps count forward from the highest sequence number of the stream: a
// message that comes late (behind it, as a copy over another channel
// can) is delivered as ever but neither fills nor opens a gap. A jump of
// 2^31 or more is taken as such a late message.
void Core::note_sample(uint32_t sequence) {
  if (!fed_at_) fed_at_ = clock_.now();
  const TimePoint now = *fed_at_;
  if (stream_messages_++ == 0) first_sample_ = now;
  latest_sample_ = now;
  if (!highest_sequence_) {
    highest_sequence_ = sequence;
    return;
  }
  const uint32_t ahead = sequence - *highest_sequence_;
  if (ahead == 0 || ahead >= 0x80000000u) return;
  bump(health_gaps_, ahead - 1);
  highest_sequence_ = sequence;
}

void Core::handle_stream_message(const LinkHeader& header, std::span<const uint8_t> payload) {
  if (header.fixed_size < 8) return;
  const uint32_t sequence = load_u32(payload.data());
  const std::size_t width = bytes_per_sample(header.code);
  if (sequence == mark_.sequence) {
    // A stamp whose value happens to match is no repeat, nor is a first
    // message that carries the start value.
    if (width != 0 && stream_messages_ != 0) bump(health_repeats_, 1);
    return;
  }
  if (header.code == kST) {
    mark_.stamp = load_u64(payload.data());
    return;
  }
  if (width == 0 || sample_fn_ == nullptr) return;

  std::span<const uint8_t> block;
  if (load_u16(payload.data() + 6) != 0) {
    // Values that the message claims but does not carry: drop it whole.
    auto referenced = ref_block(payload, 4, BlockKind::Data);
    if (!referenced) return;
    block = *referenced;
  }
  mark_.sequence = sequence;

  const std::size_t count = block.size() / width;
  note_sample(sequence);
  bump(health_messages_, 1);
  bump(health_values_, count);
  if (count == 0) {
    sample_fn_(session_, sample_user_, width == 4 ? nullptr : samples_, 0, &mark_);
    return;
  }
  if (width == 4 && usable_in_place(block.data())) {
    sample_fn_(session_, sample_user_, reinterpret_cast<const int32_t*>(block.data()),
               static_cast<int32_t>(count), &mark_);
    return;
  }
  // Through the conversion area, in pieces that fit it, all with this mark.
  for (std::size_t done = 0; done < count;) {
    const std::size_t piece = std::min(count - done, kSamplesMax);
    convert(width, block.data() + done * width, piece, samples_);
    sample_fn_(session_, sample_user_, samples_, static_cast<int32_t>(piece), &mark_);
    done += piece;
  }
}

}  // namespace tarvo::link::core
