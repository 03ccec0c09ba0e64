/*
 * Collects the sample blocks a link delivers and checks them against the simulator's signal. The
 * link calls back with a borrowed array, which is copied into a block under a mutex, so a test
 * thread can wait for a number of blocks and then take a copy of the list. The checker recomputes
 * each value from the block's sequence number alone, so blocks may come in any order or with some
 * missing.
 */
#include "link_client.h"

#include <cstdio>
#include <cstring>

#include "sim/simulator.h"

namespace tarvo::testing {

int32_t SampleCollector::on_samples(LinkSession*, void* user, const int32_t* values, int32_t count,
                                    const LinkStreamMark* mark) {
  auto* self = static_cast<SampleCollector*>(user);
  std::lock_guard lock(self->mutex_);
  self->blocks_.push_back({mark->sequence, mark->stamp, {values, values + count}});
  self->arrived_.notify_all();
  return 0;
}

bool SampleCollector::wait_for_blocks(std::size_t count) {
  // The predicate is tested under the lock before any sleep, so blocks that came earlier count;
  // false means the deadline passed first.
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, kDeadline, [&] { return blocks_.size() >= count; });
}

std::vector<Block> SampleCollector::blocks() {
  std::lock_guard lock(mutex_);
  return blocks_;
}

std::string check_blocks(const std::vector<Block>& blocks, sim::SampleFormat format, uint32_t rate,
                         const std::vector<uint32_t>& channels, const ModuleModes& modes) {
  const uint64_t per_message = sim::values_per_message(format);
  for (const Block& block : blocks) {
    const uint64_t first = block.sequence * per_message;
    if (block.values.size() != per_message) {
      return "sequence " + std::to_string(block.sequence) + ": " +
             std::to_string(block.values.size()) + " values";
    }
    // An ST goes ahead of every 64th message with the frames sent before it.
    const uint64_t stamped = block.sequence / 64 * 64 * per_message / channels.size();
    // Integer division drops a partial frame: with 360 values a message and 56 channels, sequence
    // 130 gives 128 * 360 / 56 = 822.
    if (block.stamp != stamped) {
      return "sequence " + std::to_string(block.sequence) + ": stamp " +
             std::to_string(block.stamp) + " instead of " + std::to_string(stamped);
    }
    for (std::size_t i = 0; i < block.values.size(); ++i) {
      const uint64_t index = first + i;
      // A frame may straddle two messages, so the position counts from the stream's start; with 56
      // channels, index 130 is frame 2, entry 18.
      const uint32_t channel = channels[index % channels.size()];
      const uint64_t frame = index / channels.size();
      const int32_t expected =
          sim::expected_value(channel, frame, rate, modes[channel / 4], format);
      if (block.values[i] != expected) {
        return "sequence " + std::to_string(block.sequence) + " value " + std::to_string(i) +
               " (channel " + std::to_string(channel) + ", frame " + std::to_string(frame) +
               "): " + std::to_string(block.values[i]) + " instead of " + std::to_string(expected);
      }
    }
  }
  return {};
}

std::string conf_with(uint32_t frequency, uint64_t mask) {
  std::string conf = sim::default_conf();
  auto replace = [&](const std::string& element, const std::string& text) {
    // The 2 skips the angle brackets, so the text between the tags is replaced and the tags stay.
    const std::size_t open = conf.find("<" + element + ">") + element.size() + 2;
    const std::size_t close = conf.find("</" + element + ">");
    conf.replace(open, close - open, text);
  };
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(mask));
  replace("Freq", std::to_string(frequency));
  replace("Channel", hex);
  return conf;
}

}  // namespace tarvo::testing
