// The Python package's stream sinks driven directly, as the link's I/O thread
// drives them: sample messages of a stream whose every value is its own place
// in the stream (so any value out of place shows), some of them lost on the
// way, each with an arrival time of the test's choosing. The ring of the
// latest frames must hand out only frames that follow one another, the
// latest of them, with the arrival of the first; the feed must time each run
// of frames by its first frame's message.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "latest_ring.h"
#include "link/link.h"
#include "stream_feed.h"
#include "stream_sink.h"

namespace tarvo::python::sinks_test {
namespace {

// Arrival of message s: a time that tells the messages apart.
int64_t arrival_of(uint32_t sequence) { return 1'000'000'000 + int64_t{sequence} * 1000; }

// Sends messages first .. first + messages - 1 of size values each (value =
// place in the stream) to sink, leaving out those in lost.
void send(StreamSink& sink, uint32_t first, uint32_t messages, std::size_t size,
          const std::set<uint32_t>& lost = {}) {
  std::vector<int32_t> values(size);
  for (uint32_t s = first; s < first + messages; ++s) {
    if (lost.count(s)) continue;
    for (std::size_t i = 0; i < size; ++i) values[i] = static_cast<int32_t>(s * size + i);
    LinkStreamMark mark{s, s};
    sink.receive(values.data(), values.size(), mark, arrival_of(s));
  }
}

// The values handed out are frames of the stream from first_frame on, in order.
void expect_in_place(const Frames& got, std::size_t frame) {
  for (std::size_t i = 0; i < got.values.size(); ++i)
    ASSERT_EQ(got.values[i], static_cast<int32_t>(got.first_frame * frame + i)) << "value " << i;
}

// The arrival of the message that held the value at place.
int64_t arrival_at(uint64_t place, std::size_t size) {
  return arrival_of(static_cast<uint32_t>(place / size));
}

struct RingCase {
  std::string name;
  std::size_t frame;        // values per frame
  std::size_t ring;         // frames the ring holds
  std::size_t size;         // values per message
  uint32_t messages;        // messages sent
  std::set<uint32_t> lost;  // of them, lost on the way
  std::size_t ask;          // frames asked for
  std::size_t want;         // frames handed out
  uint64_t first_frame;     // the first of them
};

class LatestRingTest : public testing::TestWithParam<RingCase> {};

TEST_P(LatestRingTest, HandsOutTheLatestFramesThatFollowOneAnother) {
  const RingCase& c = GetParam();
  LatestRing ring(c.frame, c.ring, 25000);
  send(ring, 0, c.messages, c.size, c.lost);
  const Frames got = ring.copy(c.ask);
  ASSERT_EQ(got.values.size(), c.want * c.frame);
  EXPECT_EQ(got.first_frame, c.first_frame);
  expect_in_place(got, c.frame);
  if (c.want > 0) {
    EXPECT_EQ(got.host_ns, arrival_at(c.first_frame * c.frame, c.size));
  }
  EXPECT_EQ(got.start_ns, arrival_of(c.lost.count(0) ? 1 : 0));
  EXPECT_EQ(got.sequence, c.messages - 1 - (c.lost.count(c.messages - 1) ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LatestRingTest,
    testing::Values(
        // 7 values a frame, 10 a message: frames straddle messages; 20
        // messages, 200 values, 28 whole frames and 4 values of the 29th.
        RingCase{"FewerThanHeld", 7, 64, 10, 20, {}, 64, 28, 0},
        RingCase{"TheLatestOfMore", 7, 8, 10, 20, {}, 8, 8, 20},
        RingCase{"PartOfWhatIsHeld", 7, 8, 10, 20, {}, 3, 3, 25},
        // The ring has wrapped many times round.
        RingCase{"AfterManyTurns", 7, 5, 10, 1000, {}, 5, 5, 1423},
        // Message 12 lost: values 120..129 missing; frame 17 (119..125) and
        // 18 (126..132) are cut, the ring starts again at frame 19 (133).
        RingCase{"StartsAgainAfterAGap", 7, 64, 10, 20, {12}, 64, 9, 19},
        // A gap that ends on a frame boundary: 5 values a frame, message 3
        // (30..39) lost, frame 8 (40) is the first after it.
        RingCase{"AGapOnAFrameBoundary", 5, 64, 10, 8, {3}, 64, 8, 8},
        // Only the part after the last gap counts.
        // Message 30 lost: the ring starts again at frame 45 (315).
        RingCase{"AfterTheLastOfSeveralGaps", 7, 64, 10, 40, {5, 12, 30}, 64, 12, 45},
        // Message 11 lost: frame 18 (126) begins after it, and is not whole.
        RingCase{"NothingWholeYet", 7, 8, 10, 13, {11}, 8, 0, 18},
        RingCase{"OneValueAFrame", 1, 16, 10, 20, {}, 16, 16, 184}),
    [](const testing::TestParamInfo<RingCase>& info) { return info.param.name; });

TEST(LatestRingTest, WaitsForTheFramesAskedForOrTheStreamsEnd) {
  LatestRing ring(4, 10, 25000);
  EXPECT_FALSE(ring.wait(1, std::chrono::milliseconds(1)));
  send(ring, 0, 2, 10);  // 5 frames
  EXPECT_TRUE(ring.wait(5, std::chrono::milliseconds(1)));
  EXPECT_FALSE(ring.wait(6, std::chrono::milliseconds(1)));
  // More than the ring holds is the whole ring.
  send(ring, 2, 4, 10);  // 15 frames, 10 held
  EXPECT_TRUE(ring.wait(100, std::chrono::milliseconds(1)));
  LatestRing lost(4, 10, 25000);
  lost.lose(LINK_LOST_SILENCE);
  EXPECT_TRUE(lost.wait(1, std::chrono::milliseconds(1)));
  EXPECT_EQ(lost.copy(1).lost, LINK_LOST_SILENCE);
  LatestRing ended(4, 10, 25000);
  ended.end();
  EXPECT_TRUE(ended.wait(1, std::chrono::milliseconds(1)));
  EXPECT_TRUE(ended.copy(1).ended);
}

TEST(LatestRingTest, ALateMessageIsLeftOut) {
  LatestRing ring(5, 64, 25000);
  std::vector<int32_t> values(10);
  for (uint32_t s : {0u, 1u, 2u, 1u, 3u}) {
    for (std::size_t i = 0; i < 10; ++i) values[i] = static_cast<int32_t>(s * 10 + i);
    ring.receive(values.data(), values.size(), LinkStreamMark{0, s}, arrival_of(s));
  }
  const Frames got = ring.copy(64);
  ASSERT_EQ(got.values.size(), 40u);
  expect_in_place(got, 5);
}

TEST(StreamFeedTest, EachRunIsTimedByItsFirstFramesMessage) {
  // 7 values a frame, 10 a message; message 12 lost. Takes of at most a
  // run each: frames 0..16, then from frame 19 on.
  StreamFeed feed(7, 1 << 20, 7, 25000);
  send(feed, 0, 30, 10, {12});
  const StreamFeed::Take first = feed.take();
  EXPECT_EQ(first.first_frame, 0u);
  EXPECT_EQ(first.skipped, 0u);
  ASSERT_EQ(first.values.size(), 17u * 7);
  expect_in_place(first, 7);
  EXPECT_EQ(first.host_ns, arrival_of(0));
  const StreamFeed::Take second = feed.take();
  EXPECT_EQ(second.skipped, 2u);
  EXPECT_EQ(second.first_frame, 19u);
  ASSERT_EQ(second.values.size(), (300u - 133) / 7 * 7);
  expect_in_place(second, 7);
  EXPECT_EQ(second.host_ns, arrival_at(19 * 7, 10));
  EXPECT_EQ(second.start_ns, arrival_of(0));
  EXPECT_EQ(second.sequence, 29u);
  // What is left is the partial frame: no frames, the same place.
  const StreamFeed::Take rest = feed.take();
  EXPECT_TRUE(rest.values.empty());
  EXPECT_EQ(rest.first_frame, 19u + (300 - 133) / 7);
}

TEST(StreamFeedTest, ATakeLeavesItsStorageToTheQueueAndTheBlocksGiveItBack) {
  StreamFeed feed(4, 1 << 20, 4, 25000);
  send(feed, 0, 100, 100);
  StreamFeed::Take take = feed.take();
  ASSERT_EQ(take.values.size(), 10000u);
  const int32_t* storage = take.values.data();
  feed.pool()->give(std::move(take.values));
  // The next take leaves the storage given back to the queue, and the one
  // after it hands it out again, holding what came in between.
  send(feed, 100, 1, 100);
  EXPECT_NE(feed.take().values.data(), storage);
  send(feed, 101, 1, 100);
  const StreamFeed::Take again = feed.take();
  EXPECT_EQ(again.values.data(), storage);
  ASSERT_EQ(again.values.size(), 100u);
  expect_in_place(again, 4);
}

TEST(StreamFeedTest, WaitsForABatchOrTheStreamsEnd) {
  StreamFeed feed(4, 1 << 20, 40, 25000);
  send(feed, 0, 3, 10);  // 30 values: less than the batch
  EXPECT_FALSE(feed.wait(std::chrono::milliseconds(1)));
  send(feed, 3, 1, 10);
  EXPECT_TRUE(feed.wait(std::chrono::milliseconds(1)));
  StreamFeed lost(4, 1 << 20, 40, 25000);
  lost.lose(LINK_LOST_CLOSED);
  EXPECT_TRUE(lost.wait(std::chrono::milliseconds(1)));
  EXPECT_EQ(lost.take().lost, LINK_LOST_CLOSED);
  StreamFeed ended(4, 1 << 20, 40, 25000);
  ended.end();
  EXPECT_TRUE(ended.wait(std::chrono::milliseconds(1)));
  EXPECT_TRUE(ended.take().ended);
}

TEST(ArrivalMarksTest, APlaceIsTimedByItsMessageOrFromTheOldestKept) {
  ArrivalMarks marks;
  EXPECT_EQ(marks.arrival(0, 1e6), 0);
  for (uint64_t m = 0; m < ArrivalMarks::kMost + 10; ++m)
    marks.add(m * 100, 5'000'000'000 + static_cast<int64_t>(m) * 100'000);
  // Places within a kept message's values: that message's arrival.
  EXPECT_EQ(marks.arrival(20 * 100 + 99, 1e6), 5'000'000'000 + 20 * 100'000);
  // Places before the oldest kept (message 10): back from it at 1e6 values/s.
  EXPECT_EQ(marks.arrival(5 * 100, 1e6), 5'000'000'000 + 10 * 100'000 - 500'000);
  marks.forget_before(30 * 100 + 50);
  EXPECT_EQ(marks.arrival(30 * 100 + 50, 1e6), 5'000'000'000 + 30 * 100'000);
}

}  // namespace
}  // namespace tarvo::python::sinks_test
