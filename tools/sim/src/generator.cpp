#include "generator.h"

#include "link/wire.h"

namespace tarvo::sim {

namespace {
// Payload room of a device message (4096 bytes in all).
constexpr std::size_t kDevicePayload = linkwire::kMaxReceived - linkwire::kHeaderSize;
constexpr std::size_t kSampleFixedSize = 8;

constexpr uint16_t code_of(SampleFormat format) {
  return format == SampleFormat::I2 ? linkwire::kI2
         : format == SampleFormat::I3 ? linkwire::kI3
                                      : linkwire::kI4;
}
}  // namespace

SampleGenerator::SampleGenerator(SampleFormat format, std::vector<uint32_t> channels)
    : format_(format),
      channels_(std::move(channels)),
      block_(values_per_message(format) * sample_bytes(format)) {}

std::size_t SampleGenerator::message_size() const {
  return linkwire::kHeaderSize + kSampleFixedSize + block_.size();
}

std::size_t SampleGenerator::build(std::span<uint8_t> out, uint16_t id, uint32_t sequence,
                                   const TestMode (&modes)[kModuleCount]) {
  const std::size_t bytes = sample_bytes(format_);
  const std::size_t count = values_per_message(format_);
  uint8_t* p = block_.data();
  for (std::size_t i = 0; i < count; ++i) {
    const uint32_t channel = channels_[slot_];
    const uint32_t word =
        static_cast<uint32_t>(device_sample(channel, frame_, modes[channel / 4], format_));
    for (std::size_t b = 0; b < bytes; ++b) p[b] = static_cast<uint8_t>(word >> (8 * b));
    p += bytes;
    if (++slot_ == channels_.size()) {
      slot_ = 0;
      ++frame_;
    }
  }
  linkwire::MessageBuilder message(out, id, code_of(format_), kSampleFixedSize, kDevicePayload);
  message.put_u32(0, sequence);
  message.append_block(4, block_.data(), block_.size(), linkwire::BlockKind::Data);
  return message.finish();
}

void SampleGenerator::skip(uint64_t messages) {
  const uint64_t values = messages * values_per_message(format_) + slot_;
  frame_ += values / channels_.size();
  slot_ = values % channels_.size();
}

}  // namespace tarvo::sim
