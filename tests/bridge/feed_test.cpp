// The sample queue and the data-server feed: frame-aligned pieces, the
// partial frame carried to the next run, the stream clock, channel order,
// and the calls that describe the channels to the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "bridge/dispatch_transport.h"
#include "bridge/sample_queue.h"
#include "bridge/server_feed.h"
#include "bridge/server_table.h"
#include "bridge/stream_clock.h"
#include "fake_server_ctrl.h"

using tarvo::bridge::ChannelDescription;
using tarvo::bridge::DescribeChannel;
using tarvo::bridge::DISPATCH_ERR_CLOSED;
using tarvo::bridge::DISPATCH_ERR_TIMEOUT;
using tarvo::bridge::SampleQueue;
using tarvo::bridge::ServerChannelTable;
using tarvo::bridge::ServerFeed;
using tarvo::bridge::StreamClock;
using tarvo::settings::ChannelSettings;
using tarvo::settings::DeviceSettings;

namespace {

// A device of channelCount channels, the listed ones switched off.
DeviceSettings MakeSettings(uint32_t channelCount, std::initializer_list<uint32_t> off = {},
                            uint32_t frequency = 25000) {
  DeviceSettings s;
  s.channelCount = channelCount;
  s.moduleCount = channelCount / 4;
  s.frequency = frequency;
  // Replaces the default of 1000 in all 56 records, so that at gain 1 a sample of value v is
  // expected at the server as v * 0.305f.
  for (ChannelSettings& c : s.channels) c.resolution = 0.305f;
  for (uint32_t c : off) s.channels[c].enabled = false;
  return s;
}

// Each value equals its position in the stream. With frames of 3, value 7 can only belong to frame
// 2, place 1, so a lost, repeated or shifted sample shows in the value itself.
std::vector<int32_t> Iota(size_t count, int32_t first = 0) {
  std::vector<int32_t> v(count);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Values per piece, read from the first enabled channel's PutData counts.
std::vector<size_t> PieceSizes(const ServerScript& script, int32_t firstChannel, uint32_t frame) {
  // PutData's second number counts frames, that is samples per channel, so multiplying by the
  // number of enabled channels gives the values in the whole piece. firstChannel must be enabled,
  // or no piece is found.
  std::vector<size_t> sizes;
  for (const ServerCall& c : script.calls)
    if (c.name == "PutData" && c.channel == firstChannel)
      sizes.push_back(static_cast<size_t>(c.numbers[1]) * frame);
  return sizes;
}

TEST(SampleQueueTest, TakeFramesKeepsThePartialFrameAtTheFront) {
  struct Row {
    const char* name;
    size_t queued;
    size_t frame;
    size_t taken;
  } rows[] = {
      {"empty", 0, 3, 0},           {"whole frames", 9, 3, 9},
      {"one left", 10, 3, 9},       {"less than a frame", 2, 3, 0},
      {"no frame size", 10, 0, 10}, {"frame of one", 10, 1, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SampleQueue queue;
    const std::vector<int32_t> values = Iota(row.queued);
    queue.Append(values.data(), values.size());
    std::vector<int32_t> out = {99, 98};  // emptied first
    queue.TakeFrames(out, row.frame);
    EXPECT_EQ(out, std::vector<int32_t>(values.begin(), values.begin() + row.taken));
    ASSERT_EQ(queue.Size(), row.queued - row.taken);
    // What arrives next follows the kept values.
    const int32_t next = static_cast<int32_t>(row.queued);
    queue.Append(&next, 1);
    queue.TakeFrames(out, 0);
    std::vector<int32_t> rest(values.begin() + row.taken, values.end());
    rest.push_back(next);
    EXPECT_EQ(out, rest);
  }
}

TEST(SampleQueueTest, ClearDropsEverything) {
  SampleQueue queue;
  const std::vector<int32_t> values = Iota(5);
  queue.Append(values.data(), values.size());
  queue.Clear();
  std::vector<int32_t> out;
  // Frames of one value leave nothing behind for want of a full frame, so an empty result proves
  // the queue was empty.
  queue.TakeFrames(out, 1);
  EXPECT_TRUE(out.empty());
}

// The bound: a run of appends (A n: the stream's next n values, numbered
// from 0) and takes (T), and what was taken and lost. Every value taken must
// sit at its own channel's place in the frame, and nothing taken or lost
// twice.
TEST(SampleQueueTest, TheBoundLosesWholeFramesAndCountsThem) {
  // In the second row 0 to 9 fit, then 10 and 11 fill the bound of 12, and 12 to 15 are lost.
  // After the take there is room again, but 16 and 17 are lost too because their frame has already
  // lost its start's neighbours or began in the gap; 18 to 20 are kept. That makes 15 taken and 6
  // lost.
  struct Row {
    const char* name;
    size_t capacity;
    size_t frame;
    std::vector<int> ops;  // > 0: append that many; 0: take
    size_t taken;
    uint64_t lost;
  } rows[] = {
      {"everything fits", 12, 3, {5, 4, 0}, 9, 0},
      {"fills to the bound, loses to a frame boundary", 12, 3, {10, 6, 0, 5, 0}, 15, 6},
      {"a bound that is not whole frames", 10, 3, {10, 2, 0, 3, 0}, 12, 3},
      {"frames of one value", 4, 1, {6, 0, 2, 0}, 6, 2},
      {"the loss goes on while there is no room", 6, 3, {6, 7, 0, 2, 3, 0}, 9, 9},
      {"a frame larger than the bound", 2, 3, {4, 0, 3, 0}, 3, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SampleQueue queue(row.capacity);
    // The constructor sets only the bound; this call tells the queue the frame size it needs to
    // end a loss at the right place in a frame.
    queue.Clear(row.frame);
    int32_t next = 0;
    std::vector<int32_t> taken, out;
    for (int op : row.ops) {
      if (op > 0) {
        const std::vector<int32_t> values = Iota(static_cast<size_t>(op), next);
        queue.Append(values.data(), values.size());
        // Advances over lost values as well, so the numbering follows the stream and not the
        // content of the queue.
        next += op;
        // Asks the queue for its bound instead of using row.capacity. In the last row a whole
        // frame of 3 is taken although 2 was asked for, so the queue must have made room for at
        // least one frame.
        EXPECT_LE(queue.Size(), queue.Capacity());
      } else {
        queue.TakeFrames(out, row.frame);
        taken.insert(taken.end(), out.begin(), out.end());
      }
    }
    EXPECT_EQ(taken.size(), row.taken);
    EXPECT_EQ(queue.Lost(), row.lost);
    // Every value appended is either taken, still queued or counted as lost, with none counted
    // twice.
    EXPECT_EQ(taken.size() + queue.Size() + queue.Lost(), static_cast<size_t>(next));
    for (size_t i = 0; i < taken.size(); ++i) {
      // The value's place in its original frame must equal its place in the output. A loss of,
      // say, 4 values in frames of 3 would shift every later sample to another channel and fail
      // here.
      ASSERT_EQ(static_cast<size_t>(taken[i]) % row.frame, i % row.frame) << "value " << i;
      if (i > 0) {
        // Strictly rising values rule out repeats and changes of order, which the remainder check
        // alone would let through.
        ASSERT_GT(taken[i], taken[i - 1]) << "value " << i;
      }
    }
  }
}

TEST(SampleQueueTest, ClearEndsALossAndKeepsTheCount) {
  SampleQueue queue(4);
  queue.Clear(2);
  const std::vector<int32_t> values = Iota(7);
  queue.Append(values.data(), values.size());  // 4 kept, 3 lost, inside a frame
  EXPECT_EQ(queue.Lost(), 3u);
  // The loss stopped after value 6, the first half of a frame, so without this call the next value
  // would be dropped as well to reach a boundary. Clearing starts a new frame, and both values
  // below are kept.
  queue.Clear(2);
  queue.Append(values.data(), 2);
  std::vector<int32_t> out;
  queue.TakeFrames(out, 2);
  EXPECT_EQ(out, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(queue.Lost(), 3u);
}

TEST(ServerFeedTest, PumpCutsPiecesAtFrameBoundaries) {
  // A piece holds at most 960000 values, rounded down to whole frames. For 56 channels that is
  // 17142 frames or 959952 values; two such pieces leave 80096, of which 1430 frames or 80080
  // values go out and 16 stay.
  struct Row {
    const char* name;
    uint32_t enabled;  // channels 0..enabled-1 of 56 switched on
    size_t queued;
    std::vector<size_t> pieces;  // values per PushSamples call
    size_t carried;
  } rows[] = {
      {"one channel", 1, 2000000, {960000, 960000, 80000}, 0},
      {"56 channels", 56, 2000000, {959952, 959952, 80080}, 16},
      {"7 channels", 7, 1000000, {959994, 40005}, 1},
      {"one piece", 4, 14000, {14000}, 0},
      {"nothing queued", 3, 0, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceSettings s = MakeSettings(56);
    for (uint32_t c = row.enabled; c < 56; ++c) s.channels[c].enabled = false;
    ServerFeed feed;
    feed.Rebuild(s, 1234);
    ASSERT_EQ(feed.enabledChannelCount, row.enabled);
    ServerScript script;
    script.keepValues = false;
    FakeServerCtrl control(script);
    SampleQueue queue;
    const std::vector<int32_t> values = Iota(row.queued);
    queue.Append(values.data(), values.size());
    // Pump returns the values it took from the queue, so the carried part of a frame is not
    // included.
    EXPECT_EQ(feed.Pump(queue, true, s.channelCount, &control), row.queued - row.carried);
    EXPECT_EQ(PieceSizes(script, 0, row.enabled), row.pieces);
    EXPECT_EQ(queue.Size(), row.carried);
    // Each piece went to every enabled channel.
    EXPECT_EQ(script.Count("PutData"), row.pieces.size() * row.enabled);
  }
}

TEST(ServerFeedTest, PartialFramesJoinTheNextRunWithoutShiftingChannels) {
  DeviceSettings s = MakeSettings(4, {2});  // channels 0, 1, 3 on
  ServerFeed feed;
  feed.Rebuild(s, 1234);
  ServerScript script;
  FakeServerCtrl control(script);
  SampleQueue queue;
  // Frames hold 3 values. The first message sends 9 and keeps 1, the second completes that frame
  // and sends 6, the third leaves 1 waiting, and the last makes 16, of which 15 go out.
  std::vector<int32_t> all = Iota(31);
  // Message boundaries that fall inside frames.
  for (auto [first, count] : {std::pair{0, 10}, {10, 5}, {15, 1}, {16, 15}}) {
    queue.Append(all.data() + first, static_cast<size_t>(count));
    feed.Pump(queue, true, s.channelCount, &control);
  }
  // A channel's samples arrive spread over several calls, so they are joined per channel before
  // comparing.
  std::map<int32_t, std::vector<float>> got;
  for (const ServerCall& c : script.calls)
    got[c.channel].insert(got[c.channel].end(), c.values.begin(), c.values.end());
  const int32_t channels[] = {0, 1, 3};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(channels[k]);
    std::vector<float> expected;
    // k is the place among the enabled channels, not the channel index: channel 3 is third in the
    // frame and gets 2, 5, 8 and so on.
    for (int f = 0; f < 10; ++f) expected.push_back(static_cast<float>(f * 3 + k) * 0.305f);
    EXPECT_EQ(got[channels[k]], expected);
  }
  EXPECT_EQ(queue.Size(), 1u);  // value 30 waits for its frame
}

TEST(ServerFeedTest, PumpWithoutSessionDropsWhatItTakes) {
  DeviceSettings s = MakeSettings(4);
  ServerFeed feed;
  feed.Rebuild(s, 1234);
  ServerScript script;
  FakeServerCtrl control(script);
  SampleQueue queue;
  const std::vector<int32_t> values = Iota(40);
  queue.Append(values.data(), values.size());
  EXPECT_EQ(feed.Pump(queue, false, s.channelCount, &control), 40u);
  EXPECT_TRUE(script.calls.empty());
  EXPECT_EQ(feed.clock.Nanoseconds(), 0);
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(ServerFeedTest, PushSamplesAdvancesTheClockByWholeFrames) {
  struct Row {
    const char* name;
    uint32_t frequency;
    size_t count;
    size_t frames;
    int64_t clockStep;  // ns
  } rows[] = {
      {"30000 values", 25000, 30000, 10000, 400000000},
      {"a partial frame is ignored", 25000, 30001, 10000, 400000000},
      {"400 kHz", 400000, 3000, 1000, 2500000},
      {"less than a frame", 25000, 2, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceSettings s = MakeSettings(4, {3}, row.frequency);  // 3 channels on
    ServerFeed feed;
    feed.Rebuild(s, 1234);
    feed.clock = StreamClock(100000000000);
    ServerScript script;
    FakeServerCtrl control(script);
    const std::vector<int32_t> values = Iota(row.count);
    feed.PushSamples(values.data(), values.size(), s.channelCount, &control);
    EXPECT_NEAR(feed.clock.Seconds(), 100.0 + static_cast<double>(row.clockStep) / 1e9, 1e-6);
    EXPECT_EQ(feed.clock.Nanoseconds(), 100000000000 + row.clockStep);
    ASSERT_EQ(script.Count("PutData"), 3u);
    for (const ServerCall& c : script.calls) {
      EXPECT_EQ(c.numbers[1], static_cast<double>(row.frames));
      EXPECT_DOUBLE_EQ(c.numbers[0], static_cast<double>(feed.clock.Nanoseconds()) / 1e9);
    }
  }
}

TEST(ServerFeedTest, PushSamplesKeepsChannelOrderAndScale) {
  DeviceSettings s = MakeSettings(4, {2});
  // Only channel 3 is amplified, so a scale applied to the wrong channel would show in its values
  // or its neighbours'.
  s.channels[3].gain = 30.0f;
  ServerFeed feed;
  feed.Rebuild(s, 1234);
  ServerScript script;
  FakeServerCtrl control(script);
  const std::vector<int32_t> values = {10, 20, 30, 11, 21, 31};
  feed.PushSamples(values.data(), values.size(), s.channelCount, &control);
  ASSERT_EQ(script.calls.size(), 3u);
  EXPECT_EQ(script.calls[0].channel, 0);
  EXPECT_EQ(script.calls[0].values, (std::vector<float>{10 * 0.305f, 11 * 0.305f}));
  EXPECT_EQ(script.calls[1].channel, 1);
  EXPECT_EQ(script.calls[1].values, (std::vector<float>{20 * 0.305f, 21 * 0.305f}));
  EXPECT_EQ(script.calls[2].channel, 3);
  // Formed by the same float division as in BuildServerChannels; multiplying by a rounded 1/30
  // could differ in the last bit and break the exact comparison.
  const float sensitivity = 0.305f / 30.0f;
  EXPECT_EQ(script.calls[2].values, (std::vector<float>{30 * sensitivity, 31 * sensitivity}));
}

// A block of many channels goes out in several batches of calls; a refused
// call ends the block wherever it falls, and the clock moves regardless.
TEST(ServerFeedTest, RefusedPutDataEndsTheBlockButNotTheClock) {
  struct Row {
    const char* name;
    uint32_t channels;
    size_t frames;
    int32_t refused;  // -1: none
  } rows[] = {
      {"first channel of one batch", 4, 100, 0},
      {"none refused, several batches", 56, 4000, -1},
      {"last channel of the first batch", 56, 4000, 15},
      {"inside the second batch", 56, 4000, 20},
      {"last channel", 56, 4000, 55},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceSettings s = MakeSettings(row.channels);
    ServerFeed feed;
    feed.Rebuild(s, 1234);
    ServerScript script;
    script.putDataResult = [&](int32_t channel) { return channel == row.refused ? 1 : 0; };
    FakeServerCtrl control(script);
    const std::vector<int32_t> values = Iota(row.frames * row.channels);
    feed.PushSamples(values.data(), values.size(), s.channelCount, &control);
    const int32_t last = row.refused < 0 ? static_cast<int32_t>(row.channels) - 1 : row.refused;
    ASSERT_EQ(script.calls.size(), static_cast<size_t>(last + 1));
    for (int32_t c = 0; c <= last; ++c) {
      const ServerCall& call = script.calls[static_cast<size_t>(c)];
      EXPECT_EQ(call.channel, c);
      ASSERT_EQ(call.values.size(), row.frames);
      EXPECT_EQ(call.values.front(), static_cast<float>(c) * 0.305f);
      EXPECT_EQ(
          call.values.back(),
          static_cast<float>((row.frames - 1) * row.channels + static_cast<size_t>(c)) * 0.305f);
    }
    EXPECT_EQ(feed.clock.Nanoseconds(),
              static_cast<int64_t>(row.frames) * 40000);  // frames of 40 us
  }
}

TEST(ServerFeedTest, BlocksThatCannotBeCutIntoFramesAreDropped) {
  struct Row {
    const char* name;
    bool anyEnabled;
    uint32_t frequency;
  } rows[] = {{"no channel enabled", false, 25000}, {"no sampling rate", true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceSettings s = MakeSettings(4, {}, row.frequency);
    if (!row.anyEnabled)
      for (ChannelSettings& c : s.channels) c.enabled = false;
    ServerFeed feed;
    feed.Rebuild(s, 1234);
    feed.clock = StreamClock(5000000000);
    ServerScript script;
    FakeServerCtrl control(script);
    SampleQueue queue;
    const std::vector<int32_t> values = Iota(1000);
    queue.Append(values.data(), values.size());
    feed.Pump(queue, true, s.channelCount, &control);
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(feed.clock.Seconds(), 5.0);
    EXPECT_EQ(feed.clock.Nanoseconds(), 5000000000);
  }
}

TEST(ServerFeedTest, RegistrationDescribesEveryChannelThenSyncsTheClock) {
  DeviceSettings s = MakeSettings(8, {5});
  ServerFeed feed;
  feed.Rebuild(s, 1234);
  feed.clock = StreamClock(42500000000);
  ServerScript script;
  FakeServerCtrl control(script);
  ASSERT_TRUE(feed.RegisterServerChannels(&control, s.moduleCount, 1234));

  std::vector<std::string> expected;
  for (int c = 0; c < 8; ++c) {
    for (const char* name :
         {"SetChannelParams", "SetChannelId", "SetChannelDevice", "SetChannelState"})
      expected.push_back(name);
    if (c != 5) expected.push_back("PutData");
  }
  expected.push_back("GetServerTime");
  EXPECT_EQ(script.Names(), expected);

  const float level = std::fabs(2147483648.0f * 0.305f);
  for (const ServerCall& c : script.calls) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.channel));
    if (c.name == "SetChannelParams") {
      const std::string letter(1, static_cast<char>('A' + c.channel / 4));
      EXPECT_EQ(c.texts[0], "Tarvo 1234 " + letter + std::to_string(c.channel % 4 + 1));
      EXPECT_EQ(c.texts[1], "mV");
      EXPECT_EQ(c.numbers, (std::vector<double>{25000.0f, level, level / 2147483648.0f, 0.001f}));
    } else if (c.name == "SetChannelId") {
      EXPECT_EQ(c.texts[0], ServerFeed::ChannelKey(1234, static_cast<uint32_t>(c.channel)));
    } else if (c.name == "SetChannelDevice") {
      EXPECT_EQ(c.texts[0], "Tarvo 1234");
    } else if (c.name == "SetChannelState") {
      EXPECT_EQ(c.numbers[0], c.channel == 5 ? 9 : 2);
    } else if (c.name == "PutData") {
      // Primed at the clock as it stood before this registration synced it.
      EXPECT_EQ(c.numbers, (std::vector<double>{42.5, 1}));
      EXPECT_EQ(c.values, std::vector<float>{0.0f});
    }
  }
  EXPECT_EQ(feed.clock.Seconds(), 1700000000.0);
  EXPECT_EQ(feed.clock.Nanoseconds(), 1700000000LL * 1000000000LL);
}

// The server's time restarts the clock in whole seconds; a failed call
// (the transport's negative code) or a time the clock cannot hold leaves it
// where it stood.
TEST(ServerFeedTest, SyncTakesOnlyATimeTheClockCanHold) {
  constexpr double kBefore = 42.0;
  constexpr int64_t kBeforeClock = 42000000000;
  struct Row {
    const char* name;
    double serverTime;
    double expected;
  } rows[] = {
      {"a time with a fraction", 1700000000.75, 1700000000.0},
      {"the start of the server's time, before the clock", 0.0, kBefore},
      {"below one second, before the clock", 0.5, kBefore},
      {"the second the clock is in", 42.9, kBefore},
      {"the next second", 43.5, 43.0},
      {"a transport that is not open", static_cast<double>(DISPATCH_ERR_CLOSED), kBefore},
      {"no answer in time", static_cast<double>(DISPATCH_ERR_TIMEOUT), kBefore},
      {"just below zero", -0.25, kBefore},
      {"not a number", std::nan(""), kBefore},
      {"infinite", HUGE_VAL, kBefore},
      {"beyond the nanosecond clock", 1e10, kBefore},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerFeed feed;
    feed.clock = StreamClock(kBeforeClock);
    ServerScript script;
    script.serverTime = row.serverTime;
    FakeServerCtrl control(script);
    feed.SyncServerClock(control);
    EXPECT_EQ(script.Names(), std::vector<std::string>{"GetServerTime"});
    EXPECT_EQ(feed.clock.Seconds(), row.expected);
    EXPECT_EQ(feed.clock.Nanoseconds(), static_cast<int64_t>(row.expected) * 1000000000);
  }
}

// Block times never go back: a sync within the second the stream's clock
// stands in, or before it, leaves the clock where the last block ended; a
// later second restarts it there.
TEST(ServerFeedTest, SyncNeverMovesTheClockBack) {
  ServerScript script;
  FakeServerCtrl control(script);
  ServerFeed feed;
  DeviceSettings s;
  s.channelCount = 4;
  s.moduleCount = 1;
  s.frequency = 25000;
  feed.Rebuild(s, 1234);
  script.serverTime = 1700000000.25;
  feed.SyncServerClock(control);
  ASSERT_EQ(feed.clock.Nanoseconds(), 1700000000LL * 1000000000LL);
  const std::vector<int32_t> block(4 * 17500);  // 0.7 s
  double latest = 0.0;
  for (double server : {1700000000.25, 1700000000.5, 1699999999.0, 1700000001.5}) {
    SCOPED_TRACE(server);
    feed.PushSamples(block.data(), block.size(), 4, &control);
    latest = script.calls.back().numbers[0];
    const int64_t before = feed.clock.Nanoseconds();
    script.serverTime = server;
    feed.SyncServerClock(control);
    EXPECT_GE(feed.clock.Nanoseconds(), before);
    EXPECT_GE(feed.clock.Seconds(), latest);
  }
  // 2.8 s of blocks from 1700000000 s: the last sync found 1700000001 s
  // behind the clock (2.8 s) too.
  EXPECT_NEAR(feed.clock.Seconds(), 1700000002.8, 1e-6);
  std::vector<double> times;
  for (const ServerCall& c : script.calls)
    if (c.name == "PutData") times.push_back(c.numbers[0]);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

// The stream's time (what the window shows and a registration opens a
// record at) is the clock that stamps the blocks, not a sum of its own: a
// sum of block lengths at 1.7e9 s rounds at every step and drifts below the
// stamps, thousands of small blocks later.
TEST(ServerFeedTest, StreamTimeIsTheTimeOfTheLatestStamp) {
  ServerScript script;
  FakeServerCtrl control(script);
  ServerFeed feed;
  DeviceSettings s;
  s.channelCount = 1;
  s.moduleCount = 1;
  s.frequency = 25000;
  feed.Rebuild(s, 1234);
  script.serverTime = 1700000000.25;
  feed.SyncServerClock(control);
  const std::vector<int32_t> block(1 * 400);
  for (int i = 0; i < 5000; ++i) {
    // 1 to 7 frames, as a pump run may take them.
    feed.PushSamples(block.data(), 1 + static_cast<size_t>(i % 7), 1, &control);
    ASSERT_EQ(feed.clock.Seconds(), script.calls.back().numbers[0]) << "block " << i;
  }
  feed.clock.Skip(3, feed.sampleRate);
  EXPECT_EQ(feed.clock.Seconds(), static_cast<double>(feed.clock.Nanoseconds()) / 1e9);
}

// A registration during a long stream (an Apply an hour in) primes its
// channels at the time the last block ended, to the nanosecond: block
// times and priming times are one reading of one clock, which rounding
// cannot pull apart.
TEST(ServerFeedTest, PrimingAfterALongStreamIsNotBeforeItsLastBlock) {
  DeviceSettings s = MakeSettings(4, {1, 2, 3}, 400000);  // one channel on
  ServerFeed feed;
  feed.Rebuild(s, 1234);
  ServerScript script;
  script.serverTime = 1700000000.0;
  FakeServerCtrl control(script);
  feed.SyncServerClock(control);
  const std::vector<int32_t> block(4000);  // 10 ms
  for (int i = 0; i < 360000; ++i) feed.PushSamples(block.data(), block.size(), 4, nullptr);
  feed.PushSamples(block.data(), block.size(), 4, &control);  // the hour's last block
  const double lastBlock = script.calls.back().numbers[0];
  EXPECT_DOUBLE_EQ(lastBlock, 1700003600.01);
  const size_t before = script.calls.size();
  ASSERT_TRUE(feed.RegisterServerChannels(&control, 1, 1234));
  ASSERT_EQ(script.Count("PutData"), 2u);
  const auto priming =
      std::find_if(script.calls.begin() + static_cast<std::ptrdiff_t>(before), script.calls.end(),
                   [](const ServerCall& c) { return c.name == "PutData"; });
  ASSERT_NE(priming, script.calls.end());
  EXPECT_EQ(priming->numbers, (std::vector<double>{lastBlock, 1}));
  EXPECT_EQ(feed.clock.Seconds(), lastBlock);  // the server's time lies behind it
}

TEST(ServerFeedTest, RegistrationWithoutControlDoesNothing) {
  ServerFeed feed;
  feed.clock = StreamClock(3000000000);
  EXPECT_FALSE(feed.RegisterServerChannels(nullptr, 14, 1234));
  EXPECT_EQ(feed.clock.Seconds(), 3.0);
}

TEST(ServerFeedTest, ChannelKeysAndDeviceName) {
  // Both halves are 64-bit numbers in hexadecimal without leading zeros. The first has the serial
  // in its upper 32 bits and hexadecimal 25, equal to kConfDeviceType, in the lower; 1234 is 4d2.
  // The second is the channel index shifted up by 32 bits, so 5 gives 500000000, 55 gives
  // 3700000000 and 0 just 0.
  EXPECT_EQ(ServerFeed::ChannelKey(1234, 5), "4d200000025_500000000");
  EXPECT_EQ(ServerFeed::ChannelKey(1234, 0), "4d200000025_0");
  EXPECT_EQ(ServerFeed::ChannelKey(0, 55), "25_3700000000");
  EXPECT_EQ(ServerFeed::ChannelKey(4294967295u, 1), "ffffffff00000025_100000000");
  EXPECT_EQ(ServerFeed::DeviceName(1234), "Tarvo 1234");
}

// The table of a device's settings carries its counts and serial number.
TEST(ServerChannelTableTest, OfTakesTheDevicesCountsAndSerial) {
  const ServerChannelTable t = ServerChannelTable::Of(MakeSettings(8, {1, 6}, 100000), 4321);
  EXPECT_EQ(t.channelCount, 8u);
  EXPECT_EQ(t.moduleCount, 2u);
  EXPECT_EQ(t.serialNumber, 4321u);
  EXPECT_EQ(t.enabledChannelCount, 6u);
  EXPECT_EQ(t.sampleRate, 100000.0f);
  EXPECT_FALSE(t.serverChannels[6].enabled);
  EXPECT_EQ(t.serverChannels[7].name, L"Tarvo 4321 B4");
}

// One description of a channel serves the registration and the files of
// tarvo-cli record: every field of it, for channels on and off.
TEST(ChannelDescriptionTest, EveryFieldFromTheTableEntry) {
  struct Row {
    const char* name;
    uint32_t channel;
    bool enabled;
    float gain;
    float resolution;  // of the conf.xml, mV per count
    uint32_t serial;
    const char* channelName;
    const char* key;
    int32_t state;
  } rows[] = {
      {"on", 0, true, 1.0f, 0.305f, 1234, "Tarvo 1234 A1", "4d200000025_0", 2},
      {"off, with a gain", 5, false, 30.0f, 0.305f, 1234, "Tarvo 1234 B2", "4d200000025_500000000",
       9},
      {"the last channel, serial 0", 55, true, 1.0f, 0.305f, 0, "Tarvo 0 N4", "25_3700000000", 2},
      {"a negative resolution", 2, true, 2.0f, -0.5f, 7, "Tarvo 7 A3", "700000025_200000000", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceSettings s = MakeSettings(56, {}, 50000);
    s.channels[row.channel].enabled = row.enabled;
    s.channels[row.channel].gain = row.gain;
    s.channels[row.channel].resolution = row.resolution;
    const ServerChannelTable t = ServerChannelTable::Of(s, row.serial);
    const ChannelDescription d =
        DescribeChannel(t.serverChannels[row.channel], row.channel, row.serial, t.sampleRate);
    const float level = std::fabs(2147483648.0f * (row.resolution / row.gain));
    EXPECT_EQ(d.name, row.channelName);
    EXPECT_EQ(d.unit, "mV");
    EXPECT_EQ(d.device, "Tarvo " + std::to_string(row.serial));
    EXPECT_EQ(d.key, row.key);
    EXPECT_EQ(d.samplingFrequency, 50000.0f);
    EXPECT_EQ(d.level, level);
    EXPECT_EQ(d.resolution, level / 2147483648.0f);
    EXPECT_EQ(d.constant, 0.001f);
    EXPECT_EQ(d.state, row.state);
  }
}

}  // namespace
