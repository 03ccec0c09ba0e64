// The simulator's generated signal: a pure function of channel, frame, the
// stream's frequency, the module's test mode and the sample format, so that a
// receiver can check every value it gets.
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
// 1 V is 3279 units). rate is the stream's frequency in frames per second
// (conf.xml's Freq):
//   Off      module A (channels 0..3): a sine of kSineHz (1 kHz) and
//            amplitude kSineAmplitude (1.000 V) at every rate, plus the
//            noise; every other channel the noise alone. The sine's phase,
//            in kSineSteps (400) steps of a period, is
//              p = floor(400000 * (frame % rate) / rate) % 400
//            (sine_phase), which at the device's five rates is s * frame %
//            400 with s = 16, 8, 4, 2, 1 at 25, 50, 100, 200, 400 kHz: a
//            period of 25, 50, 100, 200, 400 frames, each sample exactly on
//            the sine. At any other rate it is still 1000 periods a second,
//            each sample's phase rounded down to a step. Channel k of the
//            module is a quarter period (kChannelPhase steps) ahead of the
//            one before: v = kSine[(p + 100 k) % 400];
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string_view>

#include "link/commands.h"

namespace tarvo::sim {

enum class SampleFormat { I2, I3, I4 };
// A module's test signal is the one the device's command names.
using TestMode = tarvo::link::cmd::TestSignal;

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

inline constexpr uint32_t kSineHz = 1000;
// Steps of the sine's phase in a period: one frame at the top rate, 400 kHz.
inline constexpr uint32_t kSineSteps = 400;
// How far each channel of module A is ahead of the one before, in steps.
inline constexpr uint32_t kChannelPhase = kSineSteps / 4;
inline constexpr int32_t kSineAmplitude = 3279;

namespace detail {
// sin(x) for x in [0, pi/2], by its Taylor series to double precision.
constexpr double quarter_sine(double x) {
  double term = x, sum = x;
  for (int n = 1; n < 16; ++n) {
    term *= -x * x / ((2.0 * n) * (2.0 * n + 1));
    sum += term;
  }
  return sum;
}

constexpr std::array<int32_t, kSineSteps> sine_table() {
  std::array<int32_t, kSineSteps> table{};
  for (uint32_t i = 0; i < kSineSteps; ++i) {
    // The first quarter, mirrored into the second, negated in the second half.
    const uint32_t half = i % (kSineSteps / 2);
    const uint32_t quarter = half <= kSineSteps / 4 ? half : kSineSteps / 2 - half;
    const double level = kSineAmplitude * quarter_sine(2 * std::numbers::pi * quarter / kSineSteps);
    const auto rounded = static_cast<int32_t>(level + 0.5);
    table[i] = i < kSineSteps / 2 ? rounded : -rounded;
  }
  return table;
}
}  // namespace detail

// kSine[i] = round(kSineAmplitude * sin(2 pi i / kSineSteps)), halves away
// from zero.
inline constexpr std::array<int32_t, kSineSteps> kSine = detail::sine_table();

// The sine's phase at frame of a stream of rate frames per second, in steps
// (see above); 0 for a rate of 0.
constexpr uint32_t sine_phase(uint64_t frame, uint32_t rate) {
  if (rate == 0) return 0;
  return static_cast<uint32_t>((frame % rate) * (uint64_t{kSineHz} * kSineSteps) / rate %
                               kSineSteps);
}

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

// The physical level v of channel at frame of a stream of rate frames per
// second, in units of the received value.
constexpr int32_t signal_level(uint32_t channel, uint64_t frame, uint32_t rate, TestMode mode) {
  switch (mode) {
    case TestMode::Off:
      return (channel < 4 ? kSine[(sine_phase(frame, rate) + kChannelPhase * channel) % kSineSteps]
                          : 0) +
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
constexpr int32_t device_sample(uint32_t channel, uint64_t frame, uint32_t rate, TestMode mode,
                                SampleFormat format) {
  return sample_of(signal_level(channel, frame, rate, mode), format);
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

// What a receiver gets for channel and frame of a stream of rate frames per
// second.
constexpr int32_t expected_value(uint32_t channel, uint64_t frame, uint32_t rate, TestMode mode,
                                 SampleFormat format) {
  return delivered_value(device_sample(channel, frame, rate, mode, format), format);
}

// Word of the test command ("off", "sqr", "short", "neg") and back.
std::string_view test_mode_word(TestMode mode);
std::optional<TestMode> parse_test_mode(std::string_view word);

std::string_view format_name(SampleFormat format);  // "I2", "I3", "I4"
std::optional<SampleFormat> parse_format(std::string_view name);

}  // namespace tarvo::sim
