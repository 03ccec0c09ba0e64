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
// Signal. Each value is first a physical level v in units of the value a
// client receives as a signed 32-bit number, which is what the resolution
// of conf.xml scales (0.305 mV per unit in the simulator's own conf.xml, so
// 1 V is 3279 units):
//   Off      module A (channels 0..3): a sine of amplitude kSineAmplitude
//            (1.000 V) and a period of kSinePeriod frames (1 kHz at the
//            default 25 kHz), v = kSine[(frame + 6 k) % 25] for channel k of
//            the module (each about a quarter period ahead of the one
//            before), plus the noise; every other channel the noise alone;
//   noise    noise(channel, frame) in -kNoise..kNoise (+-3.05 mV), from the
//            hash below of channel and frame;
//   Square   +kTestLevel (2.499 V) for the first kSquareHalfPeriod frames of
//            each period of 2 * kSquareHalfPeriod frames, -kTestLevel for the
//            rest;
//   Short    0 (the input terminated);
//   Negative -kTestLevel (the negative reference).
// The device's W-bit sample of v: I4 v itself; I3 v / 256 rounded to the
// nearest (ties upwards), which the client receives as that times 256; I2 v
// itself (every level above fits in 16 bits), which the client receives as
// its low 16 bits, 0..65535.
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

inline constexpr uint64_t kSinePeriod = 25;
inline constexpr int32_t kSineAmplitude = 3279;
// kSine[i] = round(kSineAmplitude * sin(2 pi i / kSinePeriod)).
inline constexpr int32_t kSine[kSinePeriod] = {
    0,     815,   1580,  2245,  2769,  3119,  3273,  3221,  2967,  2527,  1927,  1207, 411,
    -411,  -1207, -1927, -2527, -2967, -3221, -3273, -3119, -2769, -2245, -1580, -815};
inline constexpr int32_t kNoise = 10;
inline constexpr int32_t kTestLevel = 8192;

// The noise of channel at frame: a 64-bit mix of the two, modulo 2 kNoise + 1.
constexpr int32_t noise(uint32_t channel, uint64_t frame) {
  uint64_t h = frame + (uint64_t{channel} + 1) * 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  h ^= h >> 31;
  return static_cast<int32_t>(h % (2 * kNoise + 1)) - kNoise;
}

// The physical level v of channel at frame, in units of the received value.
constexpr int32_t signal_level(uint32_t channel, uint64_t frame, TestMode mode) {
  switch (mode) {
    case TestMode::Off:
      return (channel < 4 ? kSine[(frame + 6 * uint64_t{channel}) % kSinePeriod] : 0) +
             noise(channel, frame);
    case TestMode::Square:
      return (frame / kSquareHalfPeriod) % 2 == 0 ? kTestLevel : -kTestLevel;
    case TestMode::Short:
      return 0;
    case TestMode::Negative:
      return -kTestLevel;
  }
  return 0;
}

// The device's W-bit sample of a level v, sign-extended (see above).
constexpr int32_t sample_of(int32_t level, SampleFormat format) {
  return format == SampleFormat::I3 ? (level + 128) >> 8 : level;
}

// The device's sample, sign-extended from its W bits.
constexpr int32_t device_sample(uint32_t channel, uint64_t frame, TestMode mode,
                                SampleFormat format) {
  return sample_of(signal_level(channel, frame, mode), format);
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
