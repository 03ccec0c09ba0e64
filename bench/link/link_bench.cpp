// Throughput of the receive path (frame assembler, dispatch and decoding
// into a sample callback) of the link's protocol core on a stream of
// 4096-byte I4 messages, fed from the bytes as the second connection's
// reads leave them, against memcpy of the same bytes in the same run.
// Two read patterns: 65536-byte reads that end on message boundaries, and
// odd-sized ones that cut a message at the end of every read and leave
// the rest of the next one unaligned (the gathered and converted path).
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

using namespace tarvo::link::wire;

namespace {

constexpr std::size_t kMessage = kMaxReceived;
constexpr std::size_t kMessages = 8192;  // 32 MiB: beyond the caches
constexpr std::size_t kRead = 65536;
constexpr std::size_t kOddRead = 65536 - 1001;  // cuts a message, shifts the next by 3 bytes
constexpr int kRounds = 7;

// Keeps the stream start, the only message sent.
struct Kept final : tarvo::link::core::Output {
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
int32_t sum_samples(LinkSession*, void* user, const int32_t* values, int32_t count,
                    const LinkStreamMark*) {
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
    MessageBuilder message(std::span<uint8_t>(stream).subspan(m * kMessage, kMessage), id, kI4, 8,
                           kMessage - kHeaderSize);
    message.put_u32(0, static_cast<uint32_t>(m));
    message.append_block(4, block.data(), block.size(), BlockKind::Data);
    message.finish();
  }
  return stream;
}

// Seconds of one run, the fastest of kRounds.
struct Best {
  double seconds = 1e30;
  template <typename F>
  void time(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    seconds = std::min(
        seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
};

void feed_all(tarvo::link::core::Core& core, const std::vector<uint8_t>& stream, std::size_t read) {
  for (std::size_t at = 0; at < stream.size(); at += read)
    core.feed(tarvo::link::core::Channel::Second,
              {stream.data() + at, std::min(read, stream.size() - at)});
}

}  // namespace

int main() {
  Kept output;
  tarvo::link::core::SteadyClock clock;
  tarvo::link::core::Core core(nullptr, output, clock, 1);
  Totals totals;
  if (core.stream_start(sum_samples, &totals) != LINK_OK || output.last.size() < kHeaderSize) {
    std::fprintf(stderr, "cannot start the stream\n");
    return 1;
  }
  const uint16_t id = load_u16(output.last.data() + 2);
  const std::vector<uint8_t> stream = make_stream(id);
  std::vector<uint8_t> copy(stream.size());

  // Each kind's rounds back to back, as the earlier figures were taken:
  // interleaved with the others, the copy's best came out slower on our
  // machines, which would flatter the ratio.
  Best receive, receive_odd, copying;
  for (int r = 0; r < kRounds; ++r) receive.time([&] { feed_all(core, stream, kRead); });
  for (int r = 0; r < kRounds; ++r) receive_odd.time([&] { feed_all(core, stream, kOddRead); });
  for (int r = 0; r < kRounds; ++r) {
    copying.time([&] {
      for (std::size_t at = 0; at < stream.size(); at += kRead)
        std::memcpy(copy.data() + at, stream.data() + at, std::min(kRead, stream.size() - at));
      asm volatile("" : : "r"(copy.data()) : "memory");
    });
  }

  const uint64_t expected = uint64_t{2 * kRounds} * kMessages * ((kMessage - kHeaderSize - 8) / 4);
  if (totals.values != expected) {
    std::fprintf(stderr, "delivered %llu values, expected %llu\n",
                 (unsigned long long)totals.values, (unsigned long long)expected);
    return 1;
  }
  const double bytes = static_cast<double>(stream.size());
  const double memcpy_gbs = bytes / copying.seconds / 1e9;
  std::printf("%zu messages of %zu bytes, best of %d rounds (checksum %llu)\n", kMessages, kMessage,
              kRounds, (unsigned long long)totals.check);
  const struct {
    const char* name;
    double seconds;
  } lines[] = {{"receive-path", receive.seconds}, {"receive-path, cut reads", receive_odd.seconds}};
  for (const auto& line : lines) {
    const double gbs = bytes / line.seconds / 1e9;
    std::printf("%s GB/s %.2f memcpy GB/s %.2f ratio %.2f\n", line.name, gbs, memcpy_gbs,
                gbs / memcpy_gbs);
  }
  return 0;
}
