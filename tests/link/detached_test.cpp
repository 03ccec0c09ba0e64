// The session's receive path, id allocation and request bookkeeping, on a
// detached session: no sockets, bytes fed by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "fake_device.h"
#include "link/link.h"
#include "link/testing.h"

using namespace linkwire;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// One callback as the stream delivered it. The null flag is kept apart because a copied vector
// cannot tell a null pointer from an empty block.
struct Delivery {
  std::vector<int32_t> values;
  bool values_null;
  LinkStreamMark mark;
};

int32_t record_samples(LinkSession*, void* user, const int32_t* values, int32_t count, const LinkStreamMark* mark) {
  auto* out = static_cast<std::vector<Delivery>*>(user);
  out->push_back({values ? std::vector<int32_t>(values, values + count) : std::vector<int32_t>{}, values == nullptr,
                  *mark});
  return 0;
}

// Each test gets its own session and an empty delivery list. Everything fed runs through the
// receive path on the calling thread, so deliveries can be checked as soon as feed returns.
class LinkDetached : public ::testing::Test {
 protected:
  void SetUp() override { session = link_testing_open_detached(); }
  void TearDown() override { link_close(session); }

  // Starts the stream and returns its id, read from the SC sent.
  uint16_t start_stream() {
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. Taking the sent
    // messages also empties the queue, so a later take shows just what was sent after the start.
    EXPECT_EQ(link_stream_start(session, record_samples, &deliveries), LINK_OK);
    auto sent = link_testing_take_sent(session);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? 0 : load_u16(sent[0].data() + 2);
  }
  void feed(const Bytes& m, LinkChannel channel = LinkChannel::Second) {
    link_testing_feed(session, channel, m.data(), m.size());
  }

  LinkSession* session = nullptr;
  std::vector<Delivery> deliveries;
};

TEST_F(LinkDetached, DecodesEachSampleWidth) {
  struct Case {
    const char* name;
    uint16_t code;
    Bytes block;
    std::vector<int32_t> expected;
  };
  // 16-bit samples are not sign-extended: 01 80 is 0x8001, so 32769. 24-bit samples fill the top
  // three bytes with a zero below: 01 02 83 becomes 0x83020100, which is -2097020672 as a signed
  // value. Bytes that do not fill a whole sample at the end are dropped, not padded.
  const Case cases[] = {
      {"16-bit in the low half", kI2, {0x01, 0x80}, {32769}},
      {"16-bit odd byte ignored", kI2, {1, 0, 2, 0, 3, 0, 9}, {1, 2, 3}},
      {"24-bit in the top three bytes", kI3, {0x01, 0x02, 0x83}, {-2097020672}},
      {"24-bit two bytes left over", kI3, {1, 0, 0, 2, 0, 0, 7, 7}, {256, 512}},
      {"32-bit as it is", kI4, {0x00, 0x56, 0x34, 0x12}, {305419776}},
      {"32-bit partial word ignored", kI4, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, {-1}},
  };
  const uint16_t id = start_stream();
  uint32_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    // The number must change from case to case, because a message repeating the last sequence is
    // dropped as a duplicate.
    feed(sample_message(c.code, id, ++sequence, c.block));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].values, c.expected);
    EXPECT_EQ(deliveries[0].mark.sequence, sequence);
  }
}

TEST_F(LinkDetached, EmptyBlockDeliversNoValues) {
  const uint16_t id = start_stream();
  // With an empty block the reference stays zero, yet the message still counts: the callback runs
  // with no values and the mark moves on. 16-bit samples go through a conversion buffer, so their
  // pointer is not null; 32-bit ones need no conversion, and here there is nothing to point at.
  feed(sample_message(kI2, id, 1, {}));
  feed(sample_message(kI4, id, 2, {}));
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_TRUE(deliveries[0].values.empty());
  EXPECT_FALSE(deliveries[0].values_null);  // the conversion area
  EXPECT_TRUE(deliveries[1].values_null);
  EXPECT_EQ(deliveries[1].mark.sequence, 2u);
}

// A callback gets at most 1024 values, so 2040 samples come as 1024 + 1016, and the pieces of one
// message share its sequence. The repeat check must therefore work on messages, not on callbacks.
TEST_F(LinkDetached, LongBlocksArriveInPiecesWithOneMark) {
  struct Case {
    const char* name;
    uint16_t code;
    std::size_t width;
    std::size_t count;
    std::vector<std::size_t> pieces;
  };
  // The largest TCP message leaves 4080 bytes for the block.
  const Case cases[] = {
      {"16-bit", kI2, 2, 2040, {1024, 1016}},
      {"24-bit", kI3, 3, 1360, {1024, 336}},
      {"16-bit datagram", kI2, 2, 3000, {1024, 1024, 952}},
  };
  const uint16_t id = start_stream();
  uint32_t sequence = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    Bytes block(c.count * c.width);
    std::vector<int32_t> expected;
    for (std::size_t i = 0; i < c.count; ++i) {
      const uint16_t v = static_cast<uint16_t>(i * 7 + 1);
      // The value goes into the two upper bytes of the sample, so a 24-bit sample has a zero low
      // byte and decodes to v << 16. For i = 1, v is 8, the bytes are 00 08 00 and the result is
      // 524288. The values rise with i, so a lost or swapped piece shows up.
      block[i * c.width + c.width - 2] = static_cast<uint8_t>(v);
      block[i * c.width + c.width - 1] = static_cast<uint8_t>(v >> 8);
      expected.push_back(c.width == 2 ? v : static_cast<int32_t>(static_cast<uint32_t>(v) << 16));
    }
    const Bytes m = sample_message(c.code, id, ++sequence, block);
    // 3000 samples take 6000 bytes, more than a TCP channel accepts in one message, so that case
    // goes in as a datagram.
    feed(m, m.size() > kMaxReceived ? LinkChannel::Datagram : LinkChannel::Second);
    std::vector<int32_t> got;
    ASSERT_EQ(deliveries.size(), c.pieces.size());
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      EXPECT_EQ(deliveries[i].values.size(), c.pieces[i]);
      EXPECT_EQ(deliveries[i].mark.sequence, sequence);
      got.insert(got.end(), deliveries[i].values.begin(), deliveries[i].values.end());
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_F(LinkDetached, MisalignedWordsAreCopiedNotReadInPlace) {
  const uint16_t id = start_stream();
  Bytes odd = device_message(kDC, 999, 0);
  odd.push_back(0);
  // The length field must say 9 as well, since framing finds the next message by it. The sample
  // message then starts at offset 9 of the fed buffer and its payload at 17, an odd address
  // relative to the start.
  store_u16(odd.data(), 9);  // an ignored 9-byte message shifts what follows
  Bytes both = odd;
  const Bytes m = sample_message(kI4, id, 1, words({-5, 7, 1 << 30}));
  both.insert(both.end(), m.begin(), m.end());
  feed(both);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].values, (std::vector<int32_t>{-5, 7, 1 << 30}));
}

TEST_F(LinkDetached, DropsRepeatsAndKeepsStamps) {
  const uint16_t id = start_stream();
  const Bytes one{1, 0};
  auto stamp = [&](uint32_t low, uint32_t high) {
    // The low half of the stamp lies at payload offset 0, where sample messages carry their
    // sequence. That is how stamp(5, 1) can be mistaken for a repeat of sequence 5.
    return device_message(kST, id, 8, [&](MessageBuilder& m) { m.put_u64(0, uint64_t{high} << 32 | low); });
  };
  feed(sample_message(kI2, id, 0xFFFFFFFF, one));  // the start value counts as already seen
  feed(sample_message(kI2, id, 5, one));
  feed(sample_message(kI2, id, 5, one), LinkChannel::Datagram);  // the same message on another channel
  feed(stamp(5, 1));                                             // looks like a repeat too
  feed(stamp(77, 2));
  feed(sample_message(kI2, id, 6, one));
  // The check compares with the last number taken, not with a history, so 5 passes again once 6
  // has come between.
  feed(sample_message(kI2, id, 5, one), LinkChannel::Command);  // not in a row: delivered again
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[0].mark.sequence, 5u);
  EXPECT_EQ(deliveries[0].mark.stamp, 0u);
  EXPECT_EQ(deliveries[1].mark.sequence, 6u);
  // High half 2 and low half 77 give 8589934669. The first delivery has stamp 0 because no stamp
  // had arrived before it.
  EXPECT_EQ(deliveries[1].mark.stamp, uint64_t{2} << 32 | 77);
  EXPECT_EQ(deliveries[2].mark.sequence, 5u);
}

TEST_F(LinkDetached, FaultyMessagesLeaveTheMarkAlone) {
  const uint16_t id = start_stream();
  const Bytes one{1, 0};
  // A fixed part of 4 bytes holds the sequence but has no room for the block reference.
  Bytes small_fixed = device_message(kI2, id, 4, [](MessageBuilder& m) { m.put_u32(0, 7); });
  Bytes bad_ref = sample_message(kI2, id, 7, one);
  // 8 skips the header, and 6 is the length half of the reference that starts at payload offset 4.
  store_u16(bad_ref.data() + 8 + 6, 200);  // claims more than the payload holds
  Bytes fixed_beyond_payload = sample_message(kI2, id, 7, {});
  store_u16(fixed_beyond_payload.data() + 6, 10);  // fixed part 10, payload 8
  for (const Bytes& m : {small_fixed, bad_ref, fixed_beyond_payload}) feed(m);
  EXPECT_TRUE(deliveries.empty());
  // The three faulty messages carried sequence 7 too. Had one of them been recorded, this good one
  // would be dropped as a repeat.
  feed(sample_message(kI2, id, 7, one));  // 7 was never taken
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].mark.sequence, 7u);
}

TEST_F(LinkDetached, StopEndsDelivery) {
  const uint16_t id = start_stream();
  EXPECT_EQ(link_stream_stop(session), LINK_OK);
  auto sent = link_testing_take_sent(session);
  ASSERT_EQ(sent.size(), 1u);
  // Stop reuses the id of the start and the same SC message; the payload word is 0 here and 1 for
  // a start. The length 12 is the 8-byte header plus the 4-byte fixed part.
  EXPECT_EQ(sent[0], (Bytes{12, 0, uint8_t(id), uint8_t(id >> 8), 'S', 'C', 4, 0, 0, 0, 0, 0}));
  feed(sample_message(kI4, id, 1, Bytes(4, 1)));
  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ(link_stream_stop(session), LINK_OK);  // nothing runs: nothing sent
  EXPECT_TRUE(link_testing_take_sent(session).empty());
}

TEST_F(LinkDetached, StreamRulesRefuseWithoutSending) {
  // With the counter at 0x0101 the next id is 0x0102, which appears as the bytes 2, 1 in the
  // expected message.
  link_testing_set_ids(session, 0x0101, 0, 0, 0);
  ASSERT_EQ(link_stream_start(session, record_samples, &deliveries), LINK_OK);
  EXPECT_EQ(link_testing_take_sent(session), std::vector<Bytes>{(Bytes{12, 0, 2, 1, 'S', 'C', 4, 0, 1, 0, 0, 0})});
  EXPECT_EQ(link_stream_start(session, record_samples, &deliveries), LINK_ERR_STREAMING);
  EXPECT_EQ(link_file_load(session, "conf.xml", nullptr, nullptr), LINK_ERR_STREAMING);
  EXPECT_EQ(link_file_store(session, "conf.xml", nullptr, nullptr), LINK_ERR_STREAMING);
  EXPECT_TRUE(link_testing_take_sent(session).empty());
}

TEST(LinkRequestIds, SkipZeroAndIdsInUse) {
  struct Case {
    uint16_t counter, stream_id, file_id, query_id, expected;
  };
  // The counter wraps at 16 bits. From 65535 with stream id 1, the candidates are 0 (skipped), 1
  // (in use) and then 2. From 5 with 6, 7 and 8 in use, the result is 9.
  const Case cases[] = {
      {65535, 1, 0, 0, 2}, {10, 0, 0, 0, 11}, {5, 6, 7, 8, 9}, {65534, 65535, 0, 1, 2}, {65535, 0, 0, 0, 1},
  };
  LinkSession* s = link_testing_open_detached();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "counter " << c.counter);
    link_testing_set_ids(s, c.counter, c.stream_id, c.file_id, c.query_id);
    EXPECT_EQ(link_testing_next_request_id(s), c.expected);
    EXPECT_EQ(link_testing_next_request_id(s), c.expected + 1);  // counts on from there
  }
  link_close(s);
}

TEST_F(LinkDetached, MessageThatCannotBeQueuedFailsTheRequest) {
  char reply[16] = "untouched";
  link_testing_fail_sends(session, true);
  EXPECT_EQ(link_stream_start(session, record_samples, &deliveries), LINK_ERR_FAILED);
  EXPECT_EQ(link_file_load(session, "conf.xml", nullptr, nullptr), LINK_ERR_FAILED);
  EXPECT_EQ(link_file_store(session, "conf.xml", nullptr, nullptr), LINK_ERR_FAILED);
  EXPECT_EQ(link_query(session, "test off", reply, sizeof reply), LINK_ERR_FAILED);
  EXPECT_FALSE(link_testing_closed(session));  // nothing timed out
  EXPECT_STREQ(reply, "untouched");

  // The failed start left no stream behind: a start now is not refused.
  link_testing_fail_sends(session, false);
  // Empties the queue, so that start_stream finds exactly its own message.
  link_testing_take_sent(session);
  const uint16_t id = start_stream();
  link_testing_fail_sends(session, true);
  // The error reports the unsent message, but the stream has ended locally, so samples that still
  // come in are discarded.
  EXPECT_EQ(link_stream_stop(session), LINK_ERR_FAILED);
  feed(sample_message(kI2, id, 1, Bytes{1, 0}));  // stopped here all the same
  EXPECT_TRUE(deliveries.empty());
}

// The I/O thread's part, played by the test thread: waits for a request's
// first message and returns its id.
uint16_t wait_sent_id(LinkSession* s) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto sent = link_testing_take_sent(s);
    if (!sent.empty()) return load_u16(sent[0].data() + 2);
    std::this_thread::sleep_for(1ms);
  }
  // 0 can stand for "nothing sent" because id allocation skips it.
  return 0;
}

// Shared between the thread that feeds the data and the one that waits in the load, hence the
// atomics.
struct SlowSink {
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
};

TEST_F(LinkDetached, TimeOutWaitsForTheSinkInProgress) {
  SlowSink sink;
  auto fn = [](LinkSession*, void* user, uint32_t, const uint8_t*, int32_t) -> int32_t {
    auto* s = static_cast<SlowSink*>(user);
    // The first call blocks feed on the test thread until the load's time-out has passed on the
    // other thread. The load must not return while the sink still uses the caller's data.
    if (s->calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(LINK_LOAD_TIMEOUT_MS + 300));
    s->returned = true;
    return 0;
  };
  auto load = std::async(std::launch::async, [&] {
    const int32_t r = link_file_load(session, "conf.xml", fn, &sink);
    // Read on the loading thread right after the load returns. Read after feed instead, the flag
    // would be true even if the load had not waited.
    return std::make_pair(r, sink.returned.load());
  });
  const uint16_t id = wait_sent_id(session);
  ASSERT_NE(id, 0);
  feed(file_data(id, 0, Bytes(10, 1)), LinkChannel::Command);  // the sink outlasts the time-out
  const auto [result, sink_returned_first] = load.get();
  EXPECT_EQ(result, LINK_ERR_FAILED);
  EXPECT_TRUE(sink_returned_first);
  // Late answers reach neither the sink nor the result.
  feed(file_data(id, 10, Bytes(10, 2)), LinkChannel::Command);
  feed(file_result(id, 0), LinkChannel::Command);
  EXPECT_EQ(sink.calls, 1);
  EXPECT_TRUE(link_testing_closed(session));
  EXPECT_EQ(link_query(session, "x", nullptr, 0), LINK_ERR_CLOSED);
}

TEST_F(LinkDetached, LateReplyLeavesTheBufferAlone) {
  char reply[32] = "untouched";
  // The future is declared after the buffer, so it is destroyed first, and its destructor waits
  // for the query. Even an early exit from the test cannot leave the query with a dead buffer.
  auto query = std::async(std::launch::async, [&] { return link_query(session, "ping", reply, sizeof reply); });
  const uint16_t id = wait_sent_id(session);
  ASSERT_NE(id, 0);
  EXPECT_EQ(query.get(), LINK_ERR_FAILED);
  // The query has already returned, and its buffer belongs to a caller who may have released it,
  // so a late reply must not be written there.
  feed(reply_text(id, "late"), LinkChannel::Command);
  EXPECT_STREQ(reply, "untouched");
}

TEST_F(LinkDetached, LoadWithBrokenBlockFails) {
  int calls = 0;
  auto fn = [](LinkSession*, void* user, uint32_t, const uint8_t*, int32_t) -> int32_t {
    ++*static_cast<int*>(user);
    return 0;
  };
  auto load = std::async(std::launch::async, [&] { return link_file_load(session, "conf.xml", fn, &calls); });
  const uint16_t id = wait_sent_id(session);
  Bytes broken = file_data(id, 0, Bytes(4, 1));
  // This is the length half of the block reference, as in a sample message. The load fails without
  // calling the sink, and unlike a time-out it leaves the session open.
  store_u16(broken.data() + 8 + 6, 100);  // 100 bytes claimed, 4 carried
  feed(broken, LinkChannel::Command);
  EXPECT_EQ(load.get(), LINK_ERR_FAILED);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(link_testing_closed(session));
}

}  // namespace
