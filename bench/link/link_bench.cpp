// Throughput of the receive path (frame assembler, dispatch and decoding
// into a sample callback) of the link's protocol core on a stream of
// 4096-byte I4 messages, fed in 65536-byte reads as the second connection
// gets them, against memcpy of the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "link/core.h"
#include "link/link.h"
#include "link/wire.h"

using namespace linkwire;

namespace {

constexpr std::size_t kMessage = kMaxReceived;
constexpr std::size_t kMessages = 8192;  // 32 MiB: beyond the caches
constexpr std::size_t kRead = 65536;
constexpr int kRounds = 7;

// Keeps the stream start, the only message sent.
struct Kept final : linkcore::Output {
  std::vector<uint8_t> last;
  int32_t send(std::span<const uint8_t> message) override {
    last.assign(message.begin(), message.end());
    return 0;
  }
};

struct Totals {
  uint64_t values = 0;
  uint64_t check = 0;
};

// Touches every value, as a sink that copies them out would.
int32_t sum_samples(LinkSession*, void* user, const int32_t* values, int32_t count, const LinkStreamMark*) {
  auto* t = static_cast<Totals*>(user);
  uint64_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += static_cast<uint32_t>(values[i]);
  t->values += static_cast<uint64_t>(count);
  t->check += sum;
  return 0;
}

std::vector<uint8_t> make_stream(uint16_t id) {
  std::vector<uint8_t> stream(kMessage * kMessages);
  std::vector<uint8_t> block(kMessage - kHeaderSize - 8);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31);
  for (std::size_t m = 0; m < kMessages; ++m) {
    MessageBuilder message(std::span<uint8_t>(stream).subspan(m * kMessage, kMessage), id, kI4, 8, kMessage - kHeaderSize);
    message.put_u32(0, static_cast<uint32_t>(m));
    message.append_block(4, block.data(), block.size(), BlockKind::Data);
    message.finish();
  }
  return stream;
}

template <typename F>
double best_seconds(F&& run) {
  double best = 1e30;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  Kept output;
  linkcore::SteadyClock clock;
  linkcore::Core core(nullptr, output, clock, 1);
  Totals totals;
  if (core.stream_start(sum_samples, &totals) != LINK_OK || output.last.size() < kHeaderSize) {
    std::fprintf(stderr, "cannot start the stream\n");
    return 1;
  }
  const uint16_t id = load_u16(output.last.data() + 2);
  const std::vector<uint8_t> stream = make_stream(id);
  std::vector<uint8_t> copy(stream.size());

  const double receive = best_seconds([&] {
    for (std::size_t at = 0; at < stream.size(); at += kRead)
      core.feed(linkcore::Channel::Second, {stream.data() + at, std::min(kRead, stream.size() - at)});
  });
  const double copying = best_seconds([&] {
    for (std::size_t at = 0; at < stream.size(); at += kRead)
      std::memcpy(copy.data() + at, stream.data() + at, std::min(kRead, stream.size() - at));
    asm volatile("" : : "r"(copy.data()) : "memory");
  });

  const uint64_t expected = uint64_t{kRounds} * kMessages * ((kMessage - kHeaderSize - 8) / 4);
  if (totals.values != expected) {
    std::fprintf(stderr, "delivered %llu values, expected %llu\n", (unsigned long long)totals.values,
                 (unsigned long long)expected);
    return 1;
  }
  const double bytes = static_cast<double>(stream.size());
  const double receive_gbs = bytes / receive / 1e9, memcpy_gbs = bytes / copying / 1e9;
  std::printf("%zu messages of %zu bytes, best of %d rounds (checksum %llu)\n", kMessages, kMessage, kRounds,
              (unsigned long long)totals.check);
  std::printf("receive-path GB/s %.2f memcpy GB/s %.2f ratio %.2f\n", receive_gbs, memcpy_gbs, receive_gbs / memcpy_gbs);
  return 0;
}
