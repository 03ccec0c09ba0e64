// Throughput of the receive path (frame assembler, dispatch and decoding
// into a sample callback) of the link's protocol core on a stream of
// 4096-byte I4 messages, fed from the bytes as the second connection's
// reads leave them, against memcpy of the same bytes in the same run.
// Two read patterns: 65536-byte reads that end on message boundaries, and
// odd-sized ones that cut a message at the end of every read and leave
// the rest of the next one unaligned (the gathered and converted path).
// Then the same messages as datagrams, each lying in a receive slot as the
// kernel leaves it (the slots of one turn of the loops are filled, untimed,
// before it, so neither path pays for the kernel's copy): fed one by one to
// one core (a session alone), and routed by sender through the shared
// datagram port's router, slot and all, into the inboxes of four devices'
// cores and drained from there (every step a session of four takes on the
// way, done on one thread here), each against the other. Last the two
// again with the kernel's receive of every datagram: real datagrams over
// loopback (so run it inside a network namespace), the single session's
// socket reading into its own buffer, the shared port's into its slot.
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/core.h"
#include "link/datagram_router.h"
#include "link/link.h"
#include "link/wire.h"
#include "runtime/handles.h"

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
    // Copied because the span is only a view; main reads the id from this copy after the call has
    // returned.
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

using tarvo::link::DatagramSlot;

// Devices sharing the port, and how many datagrams come between two turns
// of a session's loop (a burst the inbox takes at once).
constexpr std::size_t kDevices = 4;
constexpr std::size_t kBurst = 16;
// The datagrams of one turn of every device's loop, received before it.
constexpr std::size_t kTurn = kDevices * kBurst;

// One turn's datagrams as the kernel leaves them: message first + i at the
// start of slot i, just written, so in the caches as a received datagram
// is. The slots are the bench's; routing swaps each for the one its inbox
// gives back, which the next fill writes.
struct Received {
  std::vector<DatagramSlot*> slots;
  Received() {
    for (std::size_t i = 0; i < kTurn; ++i)
      slots.push_back(std::make_unique_for_overwrite<DatagramSlot>().release());
  }
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  ~Received() {
    for (DatagramSlot* slot : slots) delete slot;
  }
  void fill(const std::vector<uint8_t>& stream, std::size_t first) {
    for (std::size_t i = 0; i < kTurn; ++i)
      std::memcpy(slots[i]->bytes, stream.data() + (first + i) * kMessage, kMessage);
  }
};

// Seconds that turn(first message of the turn) takes over the whole stream,
// each turn's datagrams received (filled) untimed before it.
template <typename Turn>
double over_stream(Received& received, const std::vector<uint8_t>& stream, Turn&& turn) {
  std::chrono::steady_clock::duration spent{};
  for (std::size_t first = 0; first < kMessages; first += kTurn) {
    received.fill(stream, first);
    const auto start = std::chrono::steady_clock::now();
    turn(first);
    spent += std::chrono::steady_clock::now() - start;
  }
  return std::chrono::duration<double>(spent).count();
}

void feed_datagrams(tarvo::link::core::Core& core, const Received& received) {
  for (const DatagramSlot* slot : received.slots)
    core.feed(tarvo::link::core::Channel::Datagram, {slot->bytes, kMessage});
}

// One device's session as the shared port sees it: its inbox (as deep as a
// session's) and its core.
struct Shared final : tarvo::link::DatagramSink {
  tarvo::link::DatagramInbox inbox{256};
  Kept output;
  tarvo::link::core::SteadyClock clock;
  tarvo::link::core::Core core{nullptr, output, clock, 1};
  DatagramSlot* deliver(DatagramSlot* slot, std::size_t length) override {
    return inbox.push(slot, length);
  }
  void drain() {
    inbox.drain([this](std::span<const uint8_t> datagram) {
      core.feed(tarvo::link::core::Channel::Datagram, datagram);
    });
  }
};

// Message m comes from device m % kDevices; after kBurst of each, every
// device's loop turns and drains its inbox.
void route_datagrams(tarvo::link::DatagramRouter& router, Shared* devices, Received& received,
                     std::size_t first) {
  for (std::size_t i = 0; i < kTurn; ++i)
    router.route(static_cast<uint32_t>((first + i) % kDevices + 2), received.slots[i], kMessage);
  for (std::size_t d = 0; d < kDevices; ++d) devices[d].drain();
}

// --- With the kernel's receive: real datagrams over loopback -------------

constexpr int kKernelBuffer = 4 << 20;  // the receiver's, bytes: a turn never overflows it

// Senders on 127.0.0.2 onwards and one receiver on 127.0.0.1, on one loop
// that only this thread runs: a turn's datagrams are sent (untimed; on
// loopback the kernel queues them at the receiver within the send), then
// received until all have come.
struct Loopback {
  tarvo::rt::Loop loop;
  tarvo::rt::Udp receiver{loop};
  std::vector<tarvo::rt::Udp> senders;
  std::vector<uint32_t> addresses;  // the senders', network order
  sockaddr_in to{};
  uint64_t got = 0;

  explicit Loopback(std::size_t count) {
    for (std::size_t d = 0; d < count; ++d) {
      const std::string address = "127.0.0." + std::to_string(d + 2);
      senders.emplace_back(loop);
      if (senders.back().bind(address.c_str(), 0, 0) != 0)
        throw std::runtime_error("bind " + address);
      addresses.push_back(tarvo::rt::ip4_address(address.c_str(), 0)->sin_addr.s_addr);
    }
    if (receiver.bind("127.0.0.1", 0, 0) != 0 || !receiver.local_address())
      throw std::runtime_error("bind 127.0.0.1");
    receiver.set_receive_buffer_size(kKernelBuffer);
    to = *receiver.local_address();
  }

  // Seconds that receiving takes over the whole stream, message m sent by
  // sender m % senders; after each turn's datagrams, done() (untimed).
  template <typename Done>
  double over_stream(const std::vector<uint8_t>& stream, Done&& done) {
    std::chrono::steady_clock::duration spent{};
    for (std::size_t first = 0; first < kMessages; first += kTurn) {
      for (std::size_t m = first; m < first + kTurn; ++m)
        if (senders[m % senders.size()].try_send({stream.data() + m * kMessage, kMessage}, to) < 0)
          throw std::runtime_error("send");
      const uint64_t target = got + kTurn;
      const auto start = std::chrono::steady_clock::now();
      while (got < target) {
        loop.run_nowait();
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1))
          throw std::runtime_error("datagrams lost on loopback");
      }
      done();
      spent += std::chrono::steady_clock::now() - start;
    }
    return std::chrono::duration<double>(spent).count();
  }
};

// One session alone: its own socket's buffer, the sender rule, the core.
struct KernelAlone {
  Loopback wire{1};
  Kept output;
  tarvo::link::core::SteadyClock clock;
  tarvo::link::core::Core core{nullptr, output, clock, 1};
  KernelAlone() {
    wire.receiver.recv_start([this](std::span<const uint8_t> bytes, const sockaddr_in* sender) {
      ++wire.got;
      if (sender != nullptr && sender->sin_addr.s_addr == wire.addresses[0])
        core.feed(tarvo::link::core::Channel::Datagram, bytes);
    });
  }
};

// The shared port: received into its slot, routed to the sender's inbox,
// each device's inbox drained once a turn.
struct KernelShared {
  Loopback wire{kDevices};
  std::vector<Shared> devices{kDevices};
  tarvo::link::DatagramRouter router;
  DatagramSlot* receiving = std::make_unique_for_overwrite<DatagramSlot>().release();
  KernelShared() {
    for (std::size_t d = 0; d < kDevices; ++d) router.add(wire.addresses[d], devices[d]);
    wire.receiver.recv_start([this] { return std::span<uint8_t>(receiving->bytes); },
                             [this](std::span<const uint8_t> bytes, const sockaddr_in* sender) {
                               ++wire.got;
                               if (sender != nullptr)
                                 router.route(sender->sin_addr.s_addr, receiving, bytes.size());
                             });
  }
  KernelShared(const KernelShared&) = delete;
  KernelShared& operator=(const KernelShared&) = delete;
  ~KernelShared() {
    wire.receiver.close();
    wire.loop.run_nowait();  // no receive runs after the close
    delete receiving;
  }
  void drain() {
    for (Shared& device : devices) device.drain();
  }
};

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

  // The datagram paths, the single session's and the shared port's, in
  // turns: their ratio is the figure, so both see the same machine.
  tarvo::link::DatagramRouter router;
  std::vector<Shared> devices(kDevices);
  Totals shared_totals;
  for (std::size_t d = 0; d < kDevices; ++d) {
    router.add(static_cast<uint32_t>(d + 2), devices[d]);
    if (devices[d].core.stream_start(sum_samples, &shared_totals) != LINK_OK ||
        load_u16(devices[d].output.last.data() + 2) != id) {
      // Every core counts its ids from the same start, so the stream's
      // messages carry each one's id.
      std::fprintf(stderr, "cannot start the shared stream\n");
      return 1;
    }
  }
  Received received;
  double alone = 1e30, shared = 1e30;
  for (int r = 0; r < kRounds; ++r) {
    alone = std::min(
        alone, over_stream(received, stream, [&](std::size_t) { feed_datagrams(core, received); }));
    shared = std::min(shared, over_stream(received, stream, [&](std::size_t first) {
                        route_datagrams(router, devices.data(), received, first);
                      }));
  }

  // The same two with the kernel's receive of every datagram, in turns.
  KernelAlone kernel_alone;
  KernelShared kernel_shared;
  Totals kernel_totals;
  for (Shared& device : kernel_shared.devices)
    if (device.core.stream_start(sum_samples, &kernel_totals) != LINK_OK) return 1;
  if (kernel_alone.core.stream_start(sum_samples, &kernel_totals) != LINK_OK) return 1;
  double with_kernel_alone = 1e30, with_kernel_shared = 1e30;
  try {
    for (int r = 0; r < kRounds; ++r) {
      with_kernel_alone = std::min(with_kernel_alone, kernel_alone.wire.over_stream(stream, [] {}));
      with_kernel_shared =
          std::min(with_kernel_shared,
                   kernel_shared.wire.over_stream(stream, [&] { kernel_shared.drain(); }));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "over loopback: %s\n", e.what());
    return 1;
  }

  const uint64_t expected = uint64_t{3 * kRounds} * kMessages * ((kMessage - kHeaderSize - 8) / 4);
  if (kernel_totals.values != 2 * expected / 3) {
    std::fprintf(stderr, "over loopback %llu values came, expected %llu\n",
                 (unsigned long long)kernel_totals.values, (unsigned long long)(2 * expected / 3));
    return 1;
  }
  if (shared_totals.values != expected / 3) {
    std::fprintf(stderr, "the shared port delivered %llu values, expected %llu\n",
                 (unsigned long long)shared_totals.values, (unsigned long long)(expected / 3));
    return 1;
  }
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
  // Per device: the shared port's bytes a second over the devices' whole
  // stream, against one session's own datagram socket.
  const struct {
    const char* name;
    double shared, alone;
  } pairs[] = {{"receive-path, datagrams", shared, alone},
               {"receive-path with the kernel's receive, loopback datagrams", with_kernel_shared,
                with_kernel_alone}};
  for (const auto& pair : pairs) {
    const double shared_gbs = bytes / pair.shared / 1e9;
    const double alone_gbs = bytes / pair.alone / 1e9;
    std::printf("%s, %zu devices on the shared port GB/s %.2f one session GB/s %.2f ratio %.2f\n",
                pair.name, kDevices, shared_gbs, alone_gbs, shared_gbs / alone_gbs);
  }
  return 0;
}
