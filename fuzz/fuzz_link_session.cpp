// The link's protocol core (link/core.h) driven by a program (link_program.h):
// frame assembly on both connections, datagrams, message dispatch, sample
// decoding with a running stream, and the answers to a load, a query and a
// store while they wait. No sockets, no threads: the harness is the core's
// output and its clock, and a waiting request runs the program's next
// operations until it is answered or time runs out.
//
// The ids an input's messages name: every request made while no stream
// runs gets a fresh core whose next id is that of its kind (kStreamId,
// kFileId, kQueryId); one made while the stream runs counts on from the
// stream's id. A fresh core also forgets half-received messages and the
// closed flag of the one before.
//
// Whole messages are handed over inside the bytes fed, so each chunk is fed
// from an allocation of its own size (a read past it is a sanitizer
// finding), and every TCP chunk also goes through a lone assembler and
// through the framing rule done the plain way (every byte gathered in a
// 4096-byte buffer): both must cut the stream into the same messages.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "link/core.h"
#include "link/link.h"
#include "link/wire.h"
#include "link_program.h"
#include "program.h"
#include "require.h"

using namespace fuzzlink;
using tarvo::link::core::Channel;
using tarvo::link::core::TimePoint;

namespace {

// What a framing did with its receives: each message's header and payload,
// and an empty entry for each framing error.
struct Cuts final : tarvo::link::wire::FrameSink {
  std::vector<std::vector<uint8_t>> seen;
  void on_message(const tarvo::link::wire::LinkHeader& header,
                  std::span<const uint8_t> payload) override {
    std::vector<uint8_t> m(tarvo::link::wire::kHeaderSize);
    tarvo::link::wire::store_u16(m.data(), header.length);
    tarvo::link::wire::store_u16(m.data() + 2, header.id);
    tarvo::link::wire::store_u16(m.data() + 4, header.code);
    tarvo::link::wire::store_u16(m.data() + 6, header.fixed_size);
    m.insert(m.end(), payload.begin(), payload.end());
    seen.push_back(std::move(m));
  }
  void on_framing_error() override { seen.emplace_back(); }
};

// The framing rule step by step: copy what fits behind the bytes held, hand
// over every whole message, move the rest to the front, repeat.
struct PlainFraming {
  uint8_t buffer[tarvo::link::wire::kMaxReceived];
  std::size_t fill = 0;
  void feed(std::span<const uint8_t> bytes, Cuts& out) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), sizeof buffer - fill);
      std::memcpy(buffer + fill, bytes.data(), take);
      bytes = bytes.subspan(take);
      const std::size_t held = fill + take;
      std::size_t pos = 0;
      while (held - pos >= tarvo::link::wire::kHeaderSize) {
        const std::size_t length = tarvo::link::wire::load_u16(buffer + pos);
        if (length < tarvo::link::wire::kHeaderSize || length > tarvo::link::wire::kMaxReceived) {
          fill = 0;
          out.on_framing_error();
          return;
        }
        if (held - pos < length) break;
        const auto header = tarvo::link::wire::read_header({buffer + pos, length});
        out.on_message(*header, {buffer + pos + tarvo::link::wire::kHeaderSize,
                                 length - tarvo::link::wire::kHeaderSize});
        pos += length;
      }
      std::memmove(buffer, buffer + pos, held - pos);
      fill = held - pos;
    }
  }
};

// One TCP connection's bytes through both framings.
struct FramingCheck {
  Cuts assembled, plain;
  tarvo::link::wire::FrameAssembler assembler{&assembled};
  PlainFraming reference;
  void feed(std::span<const uint8_t> bytes) {
    assembler.feed(bytes);
    reference.feed(bytes, plain);
    require(assembled.seen == plain.seen, "messages cut from a stream");
    require(static_cast<std::size_t>(assembler.fill()) == reference.fill,
            "bytes held for the next receive");
    assembled.seen.clear();
    plain.seen.clear();
  }
};

struct Harness final : tarvo::link::core::Output, tarvo::link::core::Clock {
  explicit Harness(Program p) : program(p) {}

  Program program;
  std::optional<tarvo::link::core::Core> core;
  bool streaming = false;
  bool fail_sends = false;
  bool waiting = false;
  TimePoint time{};
  uint32_t load_budget = 0;
  uint32_t loaded = 0;
  char reply[64] = {};
  uint64_t checksum = 0;

  // Every message a request sends is whole and within the client's limit.
  int32_t send(std::span<const uint8_t> message) override {
    require(message.size() >= tarvo::link::wire::kHeaderSize &&
                message.size() <= tarvo::link::wire::kMaxBuilt,
            "sent message size");
    require(tarvo::link::wire::load_u16(message.data()) == message.size(),
            "sent message length field");
    return fail_sends ? -1 : 0;
  }
  TimePoint now() override { return time; }
  // A feed while waiting may answer; any other operation lets the time run
  // out (after being tried: a request from here is refused as busy).
  void wait(tarvo::rt::Mutex& held, std::condition_variable&, TimePoint deadline) override
      TARVO_REQUIRES(held) {
    held.unlock();
    const bool was_waiting = std::exchange(waiting, true);
    const uint8_t op = program.done() ? StopStream : program.byte();
    run_op(op);
    if ((op & 7) > FeedDatagram) time = deadline;
    waiting = was_waiting;
    held.lock();
  }

  // A fresh core when nothing streams, so that the request's id is first_id + 1.
  tarvo::link::core::Core& core_for(uint16_t first_id) {
    if (!streaming && !waiting) core.emplace(nullptr, *this, *this, first_id);
    return *core;
  }
  FramingCheck command_framing, second_framing;

  void feed(Channel channel, std::span<const uint8_t> bytes) {
    if (channel == Channel::Datagram && bytes.empty()) return;  // no datagram
    const std::vector<uint8_t> own(bytes.begin(), bytes.end());
    if (channel == Channel::Command) command_framing.feed(own);
    if (channel == Channel::Second) second_framing.feed(own);
    core->feed(channel, own);
  }
  void run_op(uint8_t op);
};

int32_t on_samples(LinkSession*, void* user, const int32_t* values, int32_t count,
                   const LinkStreamMark* mark) {
  auto* h = static_cast<Harness*>(user);
  require(mark != nullptr && count >= 0, "sample delivery");
  require(count == 0 || values != nullptr, "samples without values");
  // Reads every value, so that the sanitizers see any delivered past the message.
  for (int32_t i = 0; i < count; ++i) h->checksum += static_cast<uint32_t>(values[i]);
  h->checksum += mark->stamp + mark->sequence;
  return 0;
}

int32_t on_load(LinkSession*, void* user, uint32_t, const uint8_t* bytes, int32_t count) {
  auto* h = static_cast<Harness*>(user);
  require(count >= 0 && (count == 0 || bytes != nullptr), "load block");
  for (int32_t i = 0; i < count; ++i) h->checksum += bytes[i];
  h->loaded += static_cast<uint32_t>(count);
  return h->loaded > 16 * h->load_budget ? -1 : 0;
}

// The device's result for the store, as a datagram: a store whose data
// has ended is answered without waiting for a time-out.
void answer_store(Harness* h) {
  alignas(8) uint8_t frame[tarvo::link::wire::kHeaderSize + 8];
  tarvo::link::wire::MessageBuilder message(frame, kFileId, tarvo::link::wire::kFR, 8);
  message.put_u32(4, 0);
  h->feed(Channel::Datagram, {frame, message.finish()});
}

int32_t store_source(LinkSession*, void* user, uint32_t, uint8_t* buffer, int32_t capacity) {
  auto* h = static_cast<Harness*>(user);
  const uint8_t k = h->program.byte();
  if (k & kStoreAnswer) h->feed(Channel::Command, h->program.chunk());
  const auto data =
      h->program.take(std::min<std::size_t>((k & 0x7F) * 4u, static_cast<std::size_t>(capacity)));
  if (data.empty()) {
    answer_store(h);
    return 0;
  }
  std::memcpy(buffer, data.data(), data.size());
  return static_cast<int32_t>(data.size());
}

void Harness::run_op(uint8_t op) {
  const bool fail = (op & kFailSends) != 0;
  switch (op & 7) {
    case FeedCommand:
      feed(Channel::Command, program.chunk());
      break;
    case FeedSecond:
      feed(Channel::Second, program.chunk());
      break;
    case FeedDatagram:
      feed(Channel::Datagram, program.chunk());
      break;
    case StartStream: {
      tarvo::link::core::Core& c = core_for(kStreamId - 1);
      fail_sends = fail;
      if (c.stream_start(on_samples, this) == LINK_OK) streaming = true;
      fail_sends = false;
      break;
    }
    case StopStream: {
      fail_sends = fail;
      // A stop that could not tell the device still stops the stream here.
      const int32_t r = core->stream_stop();
      if (r != LINK_ERR_CLOSED && r != LINK_ERR_BUSY) streaming = false;
      fail_sends = false;
      break;
    }
    case ArmLoad: {
      load_budget = program.byte();
      loaded = 0;
      core_for(kFileId - 1).file_load("conf.xml", on_load, this);
      break;
    }
    case ArmQuery: {
      const int32_t capacity = program.byte() % sizeof reply + 1;
      core_for(kQueryId - 1).query("UTST 1 0", reply, capacity);
      break;
    }
    case Store:
      core_for(kFileId - 1).file_store("conf.xml", store_source, this);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Harness h{Program(data, size)};
  h.core.emplace(nullptr, h, h, 0);
  while (!h.program.done()) h.run_op(h.program.byte());
  asm volatile("" : : "r"(h.checksum));
  return 0;
}
