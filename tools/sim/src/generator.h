// Builds the sample messages of one stream, in order, from the generated
// signal: whole messages of the same number of values each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/signal.h"

namespace tarvo::sim {

class SampleGenerator {
 public:
  // rate: the stream's frames per second; per_message: values in each
  // message, 0 for values_per_message(format).
  SampleGenerator(SampleFormat format, std::vector<uint32_t> channels, uint32_t rate,
                  std::size_t per_message = 0);

  SampleFormat format() const { return format_; }
  std::size_t channel_count() const { return channels_.size(); }
  std::size_t per_message() const { return per_message_; }
  // Bytes of one sample message, header included.
  std::size_t message_size() const;
  // Frames begun before the next message (the stamp an ST ahead of it carries).
  uint64_t frame() const { return frame_; }

  // Builds the next message with the given id and sequence into out (at
  // least message_size() bytes) and returns its length. modes holds the
  // test mode of every module.
  std::size_t build(std::span<uint8_t> out, uint16_t id, uint32_t sequence,
                    const TestMode (&modes)[kModuleCount]);
  // Leaves out the values of the given number of messages.
  void skip(uint64_t messages);

 private:
  template <std::size_t Bytes>
  void fill(const TestMode (&modes)[kModuleCount]);

  SampleFormat format_;
  std::vector<uint32_t> channels_;
  uint32_t rate_;
  std::size_t per_message_;
  std::vector<uint8_t> block_;
  uint64_t frame_ = 0;    // frame of the next value
  std::size_t slot_ = 0;  // index into channels_ of the next value
};

}  // namespace tarvo::sim
