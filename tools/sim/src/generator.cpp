#include "generator.h"

#include <algorithm>
#include <utility>

#include "link/wire.h"
#include "sim/simulator.h"

namespace tarvo::sim {

namespace {
// Payload room of a device message (4096 bytes in all).
constexpr std::size_t kDevicePayload =
    tarvo::link::wire::kMaxReceived - tarvo::link::wire::kHeaderSize;
constexpr std::size_t kSampleFixedSize = 8;

constexpr uint16_t code_of(SampleFormat format) {
  return format == SampleFormat::I2   ? tarvo::link::wire::kI2
         : format == SampleFormat::I3 ? tarvo::link::wire::kI3
                                      : tarvo::link::wire::kI4;
}
}  // namespace

SampleGenerator::SampleGenerator(SampleFormat format, std::vector<uint32_t> channels, uint32_t rate,
                                 std::size_t per_message)
    : format_(format),
      channels_(std::move(channels)),
      rate_(rate),
      per_message_(per_message ? per_message : values_per_message(format)),
      block_(per_message_ * sample_bytes(format)) {}

std::size_t SampleGenerator::message_size() const {
  return tarvo::link::wire::kHeaderSize + kSampleFixedSize + block_.size();
}

template <std::size_t Bytes>
void SampleGenerator::fill(const TestMode (&modes)[kModuleCount]) {
  // The low W bits of each sample, as device_sample gives them.
  const std::size_t slots = channels_.size();
  TestMode mode[kChannelCount];
  for (std::size_t i = 0; i < slots; ++i) mode[i] = modes[channels_[i] / 4];
  uint8_t* p = block_.data();
  const std::size_t count = per_message_;
  for (std::size_t i = 0; i < count; ++i) {
    const auto word =
        static_cast<uint32_t>(device_sample(channels_[slot_], frame_, rate_, mode[slot_], format_));
    for (std::size_t b = 0; b < Bytes; ++b) p[b] = static_cast<uint8_t>(word >> (8 * b));
    p += Bytes;
    if (++slot_ == slots) {
      slot_ = 0;
      ++frame_;
    }
  }
}

std::size_t SampleGenerator::build(std::span<uint8_t> out, uint16_t id, uint32_t sequence,
                                   const TestMode (&modes)[kModuleCount]) {
  switch (format_) {
    case SampleFormat::I2:
      fill<2>(modes);
      break;
    case SampleFormat::I3:
      fill<3>(modes);
      break;
    case SampleFormat::I4:
      fill<4>(modes);
      break;
  }
  tarvo::link::wire::MessageBuilder message(out, id, code_of(format_), kSampleFixedSize,
                                            kDevicePayload);
  message.put_u32(0, sequence);
  message.append_block(4, block_.data(), block_.size(), tarvo::link::wire::BlockKind::Data);
  return message.finish();
}

void SampleGenerator::skip(uint64_t messages) {
  // Counting from the start of the current frame keeps the slot right: 3 channels, slot 2 and 4
  // values skipped make 6, so two frames on at slot 0.
  const uint64_t values = messages * per_message_ + slot_;
  frame_ += values / channels_.size();
  slot_ = values % channels_.size();
}

std::size_t stream_message_values(SampleFormat format, uint32_t samples_per_message) {
  const std::size_t most = (kDevicePayload - kSampleFixedSize) / sample_bytes(format);
  if (samples_per_message == 0) return values_per_message(format);
  return std::min<std::size_t>(samples_per_message, most);
}

}  // namespace tarvo::sim
