// The link's receive path on a detached session: frame assembly on both
// connections, datagrams, message dispatch, sample decoding with a running
// stream, and the answers to a pending load, a pending query and a store
// under way. The input is a program (link_program.h); no sockets, no threads.
//
// A pending load or query is set up the way a request leaves it just before
// it waits: the request is made with sends failing, which fills in its sink
// or reply buffer, and its id is then pinned again. Re-pinning also revives
// a transfer the device already ended, which is what a new request of the
// same kind would look like.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/link.h"
#include "link/testing.h"
#include "link/wire.h"
#include "link_program.h"
#include "program.h"
#include "require.h"

using namespace fuzzlink;

namespace {

struct Harness {
  LinkSession* session;
  Program program;
  // What the harness believes is pending; the session may have ended the
  // file or query since, see above.
  bool streaming = false;
  bool file_armed = false;
  bool query_armed = false;
  uint32_t load_budget = 0;
  uint32_t loaded = 0;
  char reply[64] = {};
  uint64_t checksum = 0;

  void pin_ids(uint16_t counter) {
    link_testing_set_ids(session, counter, streaming ? kStreamId : 0, file_armed ? kFileId : 0,
                         query_armed ? kQueryId : 0);
  }
  void feed(LinkChannel channel, std::span<const uint8_t> bytes) {
    link_testing_feed(session, channel, bytes.data(), bytes.size());
  }
  // Every message a request sent is whole and within the client's limit.
  void check_sent() {
    for (const auto& message : link_testing_take_sent(session)) {
      require(message.size() >= linkwire::kHeaderSize && message.size() <= linkwire::kMaxBuilt,
              "sent message size");
      require(linkwire::load_u16(message.data()) == message.size(), "sent message length field");
    }
  }
  void run_op(uint8_t op);
  void store();
};

int32_t on_samples(LinkSession*, void* user, const int32_t* values, int32_t count, const LinkStreamMark* mark) {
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

// The device's result for the store, as a datagram: every store ends without
// waiting for a time-out, whatever the input fed before.
void answer_store(Harness* h) {
  alignas(8) uint8_t frame[linkwire::kHeaderSize + 8];
  linkwire::MessageBuilder message(frame, kFileId, linkwire::kFR, 8);
  message.put_u32(4, 0);
  h->feed(LinkChannel::Datagram, {frame, message.finish()});
}

int32_t store_source(LinkSession*, void* user, uint32_t, uint8_t* buffer, int32_t capacity) {
  auto* h = static_cast<Harness*>(user);
  const uint8_t k = h->program.byte();
  if (k & kStoreAnswer) h->feed(LinkChannel::Command, h->program.chunk());
  const auto data = h->program.take(std::min<std::size_t>((k & 0x7F) * 4u, static_cast<std::size_t>(capacity)));
  if (data.empty()) {
    answer_store(h);
    return 0;
  }
  std::memcpy(buffer, data.data(), data.size());
  return static_cast<int32_t>(data.size());
}

void Harness::store() {
  // The store's id comes out as kFileId: the next id after the counter.
  file_armed = false;
  pin_ids(kFileId - 1);
  link_file_store(session, "conf.xml", store_source, this);
}

void Harness::run_op(uint8_t op) {
  const bool fail = (op & kFailSends) != 0;
  switch (op & 7) {
    case FeedCommand: feed(LinkChannel::Command, program.chunk()); break;
    case FeedSecond: feed(LinkChannel::Second, program.chunk()); break;
    case FeedDatagram: feed(LinkChannel::Datagram, program.chunk()); break;
    case StartStream: {
      if (!streaming) pin_ids(kStreamId - 1);
      link_testing_fail_sends(session, fail);
      if (link_stream_start(session, on_samples, this) == LINK_OK) streaming = true;
      link_testing_fail_sends(session, false);
      break;
    }
    case StopStream: {
      link_testing_fail_sends(session, fail);
      // A stop that could not tell the device still stops the stream here.
      if (link_stream_stop(session) != LINK_ERR_CLOSED) streaming = false;
      link_testing_fail_sends(session, false);
      break;
    }
    case ArmLoad: {
      load_budget = program.byte();
      loaded = 0;
      link_testing_fail_sends(session, true);
      if (link_file_load(session, "conf.xml", on_load, this) == LINK_ERR_FAILED) file_armed = true;
      link_testing_fail_sends(session, false);
      pin_ids(0x100);
      break;
    }
    case ArmQuery: {
      const int32_t capacity = program.byte() % sizeof reply + 1;
      link_testing_fail_sends(session, true);
      if (link_query(session, "UTST 1 0", reply, capacity) == LINK_ERR_FAILED) query_armed = true;
      link_testing_fail_sends(session, false);
      pin_ids(0x100);
      break;
    }
    case Store: store(); break;
  }
  check_sent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Harness h{link_testing_open_detached(), Program(data, size)};
  require(h.session != nullptr, "detached session");
  while (!h.program.done()) h.run_op(h.program.byte());
  link_close(h.session);
  asm volatile("" : : "r"(h.checksum));
  return 0;
}
