// Sample messages lost on the way, and values lost to the queue's bound: the
// sequence tracker's reading of sequence numbers, the queue's placing of the
// values around what is missing, and the stream clock that the data server's
// block times come from.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "bridge/sample_queue.h"
#include "bridge/sequence_tracker.h"
#include "bridge/server_feed.h"
#include "fake_server_ctrl.h"

using tarvo::bridge::SampleGap;
using tarvo::bridge::SampleQueue;
using tarvo::bridge::SequenceTracker;
using tarvo::bridge::ServerFeed;
using tarvo::bridge::StreamClock;
using tarvo::settings::ChannelSettings;
using tarvo::settings::DeviceSettings;

namespace gap_test {
namespace {

TEST(SequenceTrackerTest, ReadsGapsLateMessagesAndTheWrap) {
  struct Piece {
    uint32_t sequence;
    size_t count;
    SequenceTracker::Step step;
  };
  struct Row {
    const char* name;
    std::vector<Piece> pieces;
  } rows[] = {
      {"a message in pieces, then a gap sized by the last whole message",
       {{7, 4, {true, 0, 0}},
        {8, 2, {true, 0, 0}},
        {8, 3, {true, 0, 0}},
        {11, 4, {true, 2 * 5, 2}}}},
      {"late messages and copies are not the stream's next",
       {{0, 4, {true, 0, 0}},
        {3, 4, {true, 2 * 4, 2}},
        {1, 4, {false, 0, 0}},  // overtaken: its place was passed
        {1, 4, {false, 0, 0}},  // and its next piece with it
        {3, 4, {false, 0, 0}},  // the highest again, after a late one
        {4, 4, {true, 0, 0}}}},
      {"a jump of 2^31 is late, one less is a gap",
       {{5, 4, {true, 0, 0}},
        {5 + 0x80000000u, 4, {false, 0, 0}},
        {5 + 0x7FFFFFFFu, 4, {true, uint64_t{0x7FFFFFFE} * 4, 0x7FFFFFFE}}}},
      {"across the wrap of the sequence numbers",
       {{0xFFFFFFFEu, 3, {true, 0, 0}},
        {0xFFFFFFFFu, 3, {true, 0, 0}},
        {1, 3, {true, 3, 1}},
        {0xFFFFFFFFu, 3, {false, 0, 0}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SequenceTracker tracker;
    for (size_t i = 0; i < row.pieces.size(); ++i) {
      SCOPED_TRACE("piece " + std::to_string(i));
      const Piece& p = row.pieces[i];
      const SequenceTracker::Step got = tracker.Next(p.sequence, p.count);
      EXPECT_EQ(got.next, p.step.next);
      EXPECT_EQ(got.missing, p.step.missing);
      EXPECT_EQ(got.messages, p.step.messages);
    }
  }
}

// A piece of the sample message sequence: count values numbered by their
// place in the stream, from first.
void AppendPiece(SampleQueue& queue, uint32_t sequence, int32_t first, size_t count) {
  std::vector<int32_t> values(count);
  std::iota(values.begin(), values.end(), first);
  queue.Append(values.data(), values.size(), sequence);
}

// A step of a queue row: a piece of a sample message (values numbered by
// their place in the stream, from first), a take, or a stream start.
struct Op {
  enum Kind { Piece, Take, Start } kind;
  uint32_t sequence = 0;
  int32_t first = 0;
  size_t count = 0;
};
Op P(uint32_t sequence, int32_t first, size_t count) { return {Op::Piece, sequence, first, count}; }
const Op T{Op::Take};
const Op C{Op::Start};

// Every value taken must be at its own place in the stream once the missing
// frames marked before it are counted: value k of frame f is f * frame + k.
TEST(SampleQueueGapTest, ValuesKeepTheirPlacesAcrossWhatIsMissing) {
  struct Row {
    const char* name;
    size_t frame;
    std::vector<Op> ops;
    size_t framesTaken;
    std::vector<SampleGap> gaps;  // at: values taken before, over all takes
    uint64_t missing, cut, lost;
    size_t capacity = SampleQueue::kDefaultCapacity;
  } rows[] = {
      {"in order", 3, {P(0, 0, 4), P(1, 4, 4), P(2, 8, 4), T}, 4, {}, 0, 0, 0},
      // Message 1 (values 4 to 7) lost: frames 1 and 2 lose values, 3 and 8 are dropped.
      {"a gap inside a frame", 3, {P(0, 0, 4), P(2, 8, 4), T}, 2, {{3, 2}}, 4, 2, 0},
      {"a gap on a frame boundary",
       4,
       {P(0, 0, 4), P(2, 8, 4), P(3, 12, 4), T},
       3,
       {{4, 1}},
       4,
       0,
       0},
      // Message 1 came in two pieces, 6 values: so did message 2 (10 to 15).
      {"the last whole message sizes the gap",
       3,
       {P(0, 0, 4), P(1, 4, 2), P(1, 6, 4), P(3, 16, 3), P(3, 19, 3), T},
       4,
       {{9, 3}},
       6,
       3,
       0},
      {"a late copy is left out",
       3,
       {P(0, 0, 4), P(1, 4, 4), P(0, 0, 4), P(2, 8, 4), T},
       4,
       {},
       0,
       0,
       0},
      {"the highest again after a late copy",
       3,
       {P(0, 0, 4), P(1, 4, 4), P(0, 0, 4), P(1, 4, 4), P(2, 8, 4), T},
       4,
       {},
       0,
       0,
       0},
      {"an overtaken message after its gap",
       3,
       {P(0, 0, 4), P(2, 8, 4), P(1, 4, 4), P(3, 12, 4), T},
       3,
       {{3, 2}},
       4,
       2,
       0},
      {"across the wrap",
       3,
       {P(0xFFFFFFFEu, 0, 4), P(0xFFFFFFFFu, 4, 4), P(1, 12, 4), T},
       3,
       {{6, 2}},
       4,
       2,
       0},
      // The partial frame carried to the next take is cut there.
      {"a gap after a take", 3, {P(0, 0, 4), T, P(2, 8, 4), T}, 2, {{3, 2}}, 4, 2, 0},
      {"a gap at the end of a take",
       6,
       {P(0, 0, 4), P(1, 4, 4), P(3, 12, 4), T, P(4, 16, 4), T},
       2,
       {{6, 1}},
       4,
       2,
       0},
      {"a new stream starts its own numbers",
       3,
       {P(5, 0, 3), C, P(0, 0, 3), P(1, 3, 3), T},
       2,
       {},
       0,
       0,
       0},
      // Frames 2 (6 to 8) and 3 (9 to 11) lost to the bound, one before each take.
      {"the bound's loss is marked",
       3,
       {P(0, 0, 10), T, P(1, 10, 5), T},
       3,
       {{6, 1}, {6, 1}},
       0,
       0,
       6,
       6},
      // Full at 6: 6 and 7 lost; message 1 (8 to 15) missing; 16 and 17 of
      // frame 5 cut; the queue still full for 18 and 19.
      {"a gap while the queue is full", 3, {P(0, 0, 8), P(2, 16, 4), T}, 2, {{6, 4}}, 8, 2, 4, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SampleQueue queue(row.capacity);
    queue.Clear(row.frame);
    std::vector<int32_t> taken, out;
    std::vector<SampleGap> gaps, outGaps;
    for (const Op& op : row.ops) {
      if (op.kind == Op::Piece) {
        AppendPiece(queue, op.sequence, op.first, op.count);
      } else if (op.kind == Op::Start) {
        queue.Clear(row.frame);
      } else {
        queue.TakeFrames(out, row.frame, &outGaps);
        for (const SampleGap& g : outGaps) gaps.push_back({taken.size() + g.at, g.frames});
        taken.insert(taken.end(), out.begin(), out.end());
      }
    }
    EXPECT_EQ(taken.size(), row.framesTaken * row.frame);
    EXPECT_EQ(gaps, row.gaps);
    EXPECT_EQ(queue.Missing(), row.missing);
    EXPECT_EQ(queue.Cut(), row.cut);
    EXPECT_EQ(queue.Lost(), row.lost);
    uint64_t frame = 0;
    size_t g = 0;
    for (size_t i = 0; i + row.frame <= taken.size(); i += row.frame, ++frame) {
      for (; g < gaps.size() && gaps[g].at == i; ++g) frame += gaps[g].frames;
      for (size_t k = 0; k < row.frame; ++k)
        ASSERT_EQ(taken[i + k], static_cast<int32_t>(frame * row.frame + k)) << "value " << i + k;
    }
  }
}

// A run ends where frames are missing; the next run says how many.
TEST(SampleQueueGapTest, TakeRunStopsAtEachGap) {
  SampleQueue queue;
  queue.Clear(3);
  auto append = [&](uint32_t sequence, int32_t first, size_t count) {
    AppendPiece(queue, sequence, first, count);
  };
  append(0, 0, 4);
  append(2, 8, 4);  // frames 1 and 2 missing
  append(3, 12, 4);
  std::vector<int32_t> out;
  EXPECT_EQ(queue.TakeRun(out), 0u);
  EXPECT_EQ(out, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(queue.TakeRun(out), 2u);
  EXPECT_EQ(out, (std::vector<int32_t>{9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(queue.TakeRun(out), 0u);
  EXPECT_TRUE(out.empty());  // 15 waits for its frame
  EXPECT_EQ(queue.Size(), 1u);
  // 16 to 19 missing: frames 5 (15 to 17) and 6 (18 to 20) cut. With
  // nothing whole after them yet, the missing frames are told at once.
  append(5, 20, 2);
  EXPECT_EQ(queue.TakeRun(out), 2u);
  EXPECT_TRUE(out.empty());
  append(5, 22, 2);
  EXPECT_EQ(queue.TakeRun(out), 0u);
  EXPECT_EQ(out, (std::vector<int32_t>{21, 22, 23}));
}

// Three channels at 25 kHz: a frame is 40 us.
struct Feed {
  Feed() {
    DeviceSettings s;
    s.channelCount = 4;
    s.moduleCount = 1;
    s.frequency = 25000;
    for (ChannelSettings& c : s.channels) c.resolution = 0.305f;
    s.channels[3].enabled = false;
    feed.Rebuild(s, 1234);
    queue.Clear(feed.enabledChannelCount);
  }
  void Append(uint32_t sequence, size_t count) {
    const std::vector<int32_t> values(count, 1);
    queue.Append(values.data(), values.size(), sequence);
  }
  void Pump() { feed.Pump(queue, true, 4, &control); }
  // (block time, frames) of channel 0's PutData calls.
  std::vector<std::pair<double, double>> Blocks() const {
    std::vector<std::pair<double, double>> blocks;
    for (const ServerCall& c : script.calls)
      if (c.name == "PutData" && c.channel == 0) blocks.emplace_back(c.numbers[0], c.numbers[1]);
    return blocks;
  }
  ServerFeed feed;
  SampleQueue queue{12};
  ServerScript script;
  FakeServerCtrl control{script};
};

constexpr double kFrame = 40e-6;

TEST(ServerFeedGapTest, BlockTimesShowWhatIsMissing) {
  struct Row {
    const char* name;
    std::vector<std::pair<uint32_t, size_t>> messages;  // sequence, values; {0, 0}: a pump run
    std::vector<std::pair<double, double>> blocks;      // end time in frames, frames
  } rows[] = {
      {"in order", {{0, 6}, {1, 6}, {0, 0}}, {{4, 4}}},
      // Message 1's 6 values are frames 2 and 3.
      {"a gap inside one run", {{0, 6}, {2, 6}, {0, 0}}, {{2, 2}, {6, 2}}},
      {"a gap at the end of a run", {{0, 6}, {2, 2}, {0, 0}, {2, 4}, {0, 0}}, {{2, 2}, {6, 2}}},
      // Values 4 to 7 missing: frames 1 (3 to 5) and 2 (6 to 8) are cut.
      {"a gap cuts frames", {{0, 4}, {2, 6}, {0, 0}}, {{1, 1}, {4, 1}}},
      // The bound of 12 values: frames 4 and 5 are lost to it.
      {"a loss to the bound", {{0, 18}, {0, 0}, {1, 6}, {0, 0}}, {{4, 4}, {8, 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Feed f;
    for (const auto& [sequence, count] : row.messages)
      if (count == 0)
        f.Pump();
      else
        f.Append(sequence, count);
    const auto got = f.Blocks();
    ASSERT_EQ(got.size(), row.blocks.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("block " + std::to_string(i));
      EXPECT_NEAR(got[i].first, row.blocks[i].first * kFrame, 1e-12);
      EXPECT_EQ(got[i].second, row.blocks[i].second);
    }
  }
}

TEST(ServerFeedGapTest, AGapTooLargeForTheClockHoldsItAtItsEnd) {
  Feed f;
  f.feed.clock = StreamClock(1'000'000'000);
  f.feed.clock.Skip(std::numeric_limits<uint64_t>::max(), f.feed.sampleRate);
  EXPECT_GT(f.feed.clock.Nanoseconds(), 1'000'000'000);
  EXPECT_LE(f.feed.clock.Nanoseconds(), std::numeric_limits<int64_t>::max());
  f.feed.clock.Skip(1000, f.feed.sampleRate);  // nothing left to add, and no wrap
  EXPECT_GT(f.feed.clock.Nanoseconds(), 0);
}

}  // namespace
}  // namespace gap_test
