// The simulator's generated signal: a pure function of channel, frame, the
// module's test mode and the sample format, so that a receiver can check
// every value it gets.
//
// Stream layout. A stream sends the values of its enabled channels
// interleaved by frame (one value per enabled channel, in ascending channel
// index, then the next frame). Frames are counted from 0 at each stream
// start. Every sample message carries exactly values_per_message(format)
// values (unless the stream was given another count, the same for all its
// messages) and sequence numbers count from 0 at each stream start, so the
// first value of the message with sequence s is value s * values_per_message
// of the stream: a receiver derives the frame and channel of every value even
// across lost messages.
//
// Signal by test mode, for a sample of W bits (16, 24 or 32) and A = 2^(W-2):
//   Off     a ramp per channel: bits W-1..W-6 hold the channel index (0..55),
//           the low W-6 bits count the frame modulo 2^(W-6); the whole taken as
//           a signed W-bit number;
//   Square  +A for the first kSquareHalfPeriod frames of each period of
//           2 * kSquareHalfPeriod frames, -A for the rest;
//   Short   0 (the input terminated);
//   Negative -A (the negative reference).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "link/commands.h"

namespace tarvo::sim {

enum class SampleFormat { I2, I3, I4 };
// A module's test signal is the one the device's command names.
using TestMode = linkcmd::TestSignal;

inline constexpr uint32_t kChannelCount = 56;
inline constexpr uint32_t kModuleCount = 14;
inline constexpr uint64_t kSquareHalfPeriod = 32;

// Bytes per sample on the wire: 2, 3 or 4.
constexpr std::size_t sample_bytes(SampleFormat format) {
  return format == SampleFormat::I2 ? 2 : format == SampleFormat::I3 ? 3 : 4;
}

// Values in every sample message: as many as fill a 4096-byte message, and
// at most 1024 for I2 and I3 (the receiver's conversion area).
constexpr std::size_t values_per_message(SampleFormat format) {
  return format == SampleFormat::I4 ? (4096 - 16) / 4 : 1024;
}

// The device's sample, sign-extended from its W bits.
constexpr int32_t device_sample(uint32_t channel, uint64_t frame, TestMode mode,
                                SampleFormat format) {
  const unsigned bits = static_cast<unsigned>(sample_bytes(format)) * 8;
  const int64_t amplitude = int64_t{1} << (bits - 2);
  switch (mode) {
    case TestMode::Off: {
      const uint64_t ramp = frame & ((uint64_t{1} << (bits - 6)) - 1);
      const uint64_t word = (uint64_t{channel & 63} << (bits - 6)) | ramp;
      const int64_t full = int64_t{1} << bits;
      const int64_t value = static_cast<int64_t>(word);
      return static_cast<int32_t>(value >= full / 2 ? value - full : value);
    }
    case TestMode::Square:
      return static_cast<int32_t>((frame / kSquareHalfPeriod) % 2 == 0 ? amplitude : -amplitude);
    case TestMode::Short:
      return 0;
    case TestMode::Negative:
      return static_cast<int32_t>(-amplitude);
  }
  return 0;
}

// The value a client's link hands over for a device sample: I2 as 0..65535,
// I3 as the sample times 256, I4 unchanged.
constexpr int32_t delivered_value(int32_t sample, SampleFormat format) {
  switch (format) {
    case SampleFormat::I2:
      return static_cast<int32_t>(static_cast<uint32_t>(sample) & 0xFFFF);
    case SampleFormat::I3:
      return static_cast<int32_t>((static_cast<uint32_t>(sample) & 0xFFFFFF) << 8);
    case SampleFormat::I4:
      return sample;
  }
  return 0;
}

// What a receiver gets for channel and frame.
constexpr int32_t expected_value(uint32_t channel, uint64_t frame, TestMode mode,
                                 SampleFormat format) {
  return delivered_value(device_sample(channel, frame, mode, format), format);
}

// Word of the test command ("off", "sqr", "short", "neg") and back.
std::string_view test_mode_word(TestMode mode);
std::optional<TestMode> parse_test_mode(std::string_view word);

std::string_view format_name(SampleFormat format);  // "I2", "I3", "I4"
std::optional<SampleFormat> parse_format(std::string_view name);

}  // namespace tarvo::sim
