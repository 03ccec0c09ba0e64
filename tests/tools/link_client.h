// Test helpers: a link opened to a simulator, and samples collected from it
// with every value checked against the generated signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "link/link.hpp"
#include "sim/signal.h"

namespace tarvo::testing {

inline constexpr auto kDeadline = std::chrono::seconds(10);

// Opens a link and waits for its open report; closed on destruction.
class OpenLink {
 public:
  explicit OpenLink(const std::string& host) : opened_(link::open_and_wait(host, kDeadline)) {}

  LinkSession* get() const { return opened_.session.get(); }
  // The open report's status; 1 when none came before the deadline.
  int32_t status() const { return opened_.reported ? opened_.status : 1; }

  // conf.xml-like files through the link; bytes is what arrived.
  int32_t load(const std::string& name, std::string& bytes) {
    link::Loaded loaded = link::load_file(get(), name.c_str());
    bytes = std::move(loaded.text);
    return loaded.result;
  }
  int32_t store(const std::string& name, const std::string& bytes) {
    return link::store_file(get(), name.c_str(), bytes);
  }
  int32_t query(const std::string& text, std::string& reply) {
    link::Reply answer = link::query(get(), text.c_str());
    reply = std::move(answer.text);
    return answer.result;
  }

 private:
  link::Opened opened_;
};

// One delivered block, copied.
struct Block {
  uint32_t sequence;
  uint64_t stamp;
  std::vector<int32_t> values;
};

// Collects delivered blocks until told to stop.
class SampleCollector {
 public:
  static int32_t on_samples(LinkSession*, void* user, const int32_t* values, int32_t count,
                            const LinkStreamMark* mark);
  bool wait_for_blocks(std::size_t count);
  std::vector<Block> blocks();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Block> blocks_;
};

// Test modes of the 14 modules during a stream.
using ModuleModes = sim::TestMode[sim::kModuleCount];

// Checks every value of every block against the signal of a stream of rate
// frames per second, each block placed by its sequence number; the stamp
// must be the frame count that the ST ahead of the latest 64th message
// carried. Returns a description of the first mismatch, or an empty text.
std::string check_blocks(const std::vector<Block>& blocks, sim::SampleFormat format, uint32_t rate,
                         const std::vector<uint32_t>& channels, const ModuleModes& modes);

// A conf.xml of the built-in one with the frequency and channel mask changed.
std::string conf_with(uint32_t frequency, uint64_t mask);

}  // namespace tarvo::testing
