// The window's model of the streams: min/max decimation over the history at
// its four resolutions, the statistics of whole seconds, block continuity,
// and the scope's trace of the simulator's square test signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.h"
#include "sim/signal.h"

namespace monitor_test {

using tarvo::monitor::ChannelDescription;
using tarvo::monitor::ChannelTrace;
using tarvo::monitor::ClientMonitor;
using tarvo::monitor::Extent;
using tarvo::monitor::MinMaxHistory;
using tarvo::monitor::MonitorHub;
using tarvo::monitor::TraceView;

// A ramp 0, 1, 2, ... pushed in blocks of uneven sizes, so that groups of
// eight begin inside blocks and every path of push() runs.
void push_ramp(MinMaxHistory& h, uint64_t count) {
  const size_t sizes[] = {1, 7, 13, 1000, 4093, 3};
  std::vector<float> block;
  uint64_t next = 0;
  for (size_t i = 0; next < count; ++i) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizes[i % 6], count - next));
    block.resize(n);
    for (size_t k = 0; k < n; ++k) block[k] = static_cast<float>(next + k);
    h.push(block);
    next += n;
  }
}

TEST(MinMaxHistory, ExtentsOfARamp) {
  // 100000 values: the raw level holds the newest 8192, the level of 8 the
  // newest 65536, the levels of 64 and 512 all of them.
  MinMaxHistory h;
  push_ramp(h, 100000);
  ASSERT_EQ(h.count(), 100000u);
  struct Row {
    const char* name;
    uint64_t begin, end;
    float min, max;
  } rows[] = {
      {"newest values, raw", 99995, 100000, 99995, 99999},
      {"newest, buckets of 8", 99990, 100000, 99984, 99999},
      {"buckets of 64, then 8 for the newest", 99800, 100000, 99776, 99999},
      {"buckets of 512 in the middle", 50000, 50640, 49664, 50687},
      {"the level of 8 no longer holds it: 64", 10, 20, 0, 63},
      {"one value still raw", 95000, 95001, 95000, 95000},
      {"reaching past the newest: up to it", 99998, 200000, 99998, 99999},
      {"all of it", 0, 100000, 0, 99999},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Extent e = h.extent(r.begin, r.end);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.min, r.min);
    EXPECT_EQ(e.max, r.max);
  }
  EXPECT_TRUE(h.extent(100000, 100010).empty());
  EXPECT_TRUE(h.extent(5, 5).empty());
}

TEST(MinMaxHistory, ForgetsBeyondTheCoarsestLevel) {
  MinMaxHistory h;
  push_ramp(h, 5'000'000);
  // 9765 buckets of 512 done, the newest 8192 held.
  EXPECT_EQ(h.oldest(), (9765u - 8192u) * 512u);
  EXPECT_TRUE(h.extent(0, 100).empty());
  Extent e = h.extent(0, h.oldest() + 1);
  EXPECT_EQ(e.min, static_cast<float>(h.oldest()));
  h.clear();
  EXPECT_EQ(h.count(), 0u);
  EXPECT_TRUE(h.extent(0, 1).empty());
  const float one[] = {-3.5f};
  h.push(one);
  EXPECT_EQ(h.extent(0, 1).min, -3.5f);
}

// The simulator's square test signal: +kTestLevel for 32 frames, -kTestLevel for 32.
std::vector<float> square(uint64_t frames, float scale) {
  std::vector<float> v(frames);
  for (uint64_t f = 0; f < frames; ++f)
    v[f] = static_cast<float>(tarvo::sim::expected_value(0, f, 25000, tarvo::sim::TestMode::Square,
                                                         tarvo::sim::SampleFormat::I4)) *
           scale;
  return v;
}

TEST(MinMaxHistory, ColumnsOfTheSquareSignal) {
  // Columns whose edges fall on the buckets of the level used are exact:
  // each must equal the extent of its own values.
  const std::vector<float> sq = square(64 * 1000, 1e-6f);
  MinMaxHistory h;
  h.push(sq);
  struct Row {
    const char* name;
    uint64_t begin, end;
    size_t columns;
  } rows[] = {
      {"half periods from buckets of 8: high and low in turn", 64 * 990, 64 * 1000, 20},
      {"whole periods from buckets of 64: both in every column", 64 * 900, 64 * 1000, 100},
      {"one value per column, raw", 64 * 999, 64 * 1000, 64},
      {"four periods per column from buckets of 64", 0, 64 * 1000, 250},
      {"buckets of 512", 0, 64 * 1000, 125},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<Extent> out(r.columns);
    h.columns(r.begin, r.end, out);
    const uint64_t width = (r.end - r.begin) / r.columns;
    for (size_t c = 0; c < out.size(); ++c) {
      SCOPED_TRACE(c);
      Extent want;
      for (uint64_t i = r.begin + c * width; i < r.begin + (c + 1) * width; ++i) want.add(sq[i]);
      EXPECT_EQ(out[c].min, want.min);
      EXPECT_EQ(out[c].max, want.max);
    }
  }
}

ChannelDescription described(float fs, float level = 1000) {
  ChannelDescription d;
  d.device = "Tarvo 1234";
  d.name = "Tarvo 1234 A1";
  d.unit = "mV";
  d.samplingFrequency = fs;
  d.level = level;
  d.state = 2;
  return d;
}

TEST(ChannelTrace, StatisticsOfWholeSeconds) {
  const uint64_t n = 25000;  // one second at 25 kHz
  std::vector<float> ramp(n), sq(n), flat(n, -2.5f);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  for (uint64_t i = 0; i < n; ++i) sq[i] = (i / 32) % 2 == 0 ? 1000.0f : -1000.0f;
  double rampSquares = static_cast<double>(n - 1) * n * (2 * n - 1) / 6;
  struct Row {
    const char* name;
    const std::vector<float>* second;
    float min, max;
    double rms;
  } rows[] = {
      {"square", &sq, -1000, 1000, 1000},
      {"ramp", &ramp, 0, 24999, std::sqrt(rampSquares / n)},
      {"constant", &flat, -2.5f, -2.5f, 2.5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ChannelTrace t;
    t.describe(described(25000));
    // Two seconds of the signal in blocks that straddle the second's end;
    // then a part of the third, which changes nothing yet.
    std::vector<float> twice(*r.second);
    twice.insert(twice.end(), r.second->begin(), r.second->end());
    twice.insert(twice.end(), 1000, 1e9f);
    for (size_t at = 0; at < twice.size(); at += 7777) {
      size_t k = std::min<size_t>(7777, twice.size() - at);
      t.add(1.0 + static_cast<double>(at + k) / 25000, std::span(twice).subspan(at, k));
    }
    EXPECT_EQ(t.last_second().values, n);
    EXPECT_EQ(t.last_second().min, r.min);
    EXPECT_EQ(t.last_second().max, r.max);
    EXPECT_DOUBLE_EQ(t.last_second().rms, r.rms);
    EXPECT_EQ(t.counts().values, 2 * n + 1000);
  }
  ChannelTrace fresh;
  fresh.describe(described(25000));
  fresh.add(1.0, std::vector<float>(100, 1.0f));
  EXPECT_EQ(fresh.last_second().values, 0u) << "no whole second yet";
}

TEST(ChannelTrace, BlocksThatDoNotFollowOnAreLostOrLate) {
  struct Block {
    double end;
    size_t n;
  };
  struct Row {
    const char* name;
    float fs;
    std::vector<Block> blocks;
    uint64_t lost, late, lostValues;
  } rows[] = {
      {"one after the other", 1000, {{10.01, 10}, {10.02, 10}, {10.05, 30}}, 0, 0, 0},
      {"priming value, then the synchronised clock",
       1000,
       {{0.0, 1}, {1000.01, 10}, {1000.02, 10}},
       0,
       0,
       0},
      {"a block missing", 1000, {{10.01, 10}, {10.02, 10}, {10.04, 10}}, 1, 0, 10},
      {"a block repeated", 1000, {{10.01, 10}, {10.02, 10}, {10.02, 10}}, 0, 1, 0},
      {"off by less than half a period", 1000, {{10.01, 10}, {10.0204, 10}}, 0, 0, 0},
      {"off by more than half a period", 1000, {{10.01, 10}, {10.0206, 10}}, 1, 0, 1},
      {"a value block first is no priming after the first",
       1000,
       {{10.01, 10}, {10.011, 1}, {10.013, 1}},
       1,
       0,
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ChannelTrace t;
    t.describe(described(r.fs));
    for (const Block& b : r.blocks) t.add(b.end, std::vector<float>(b.n, 0.0f));
    EXPECT_EQ(t.counts().blocks, r.blocks.size());
    EXPECT_EQ(t.counts().lostBlocks, r.lost);
    EXPECT_EQ(t.counts().lateBlocks, r.late);
    EXPECT_EQ(t.counts().lostValues, r.lostValues);
  }
}

TEST(ChannelTrace, TheClientsClockAtItsTopRateHasNoGaps) {
  // The client's stream clock: nanoseconds in whole 100 ns steps from a
  // whole second of the epoch, each block's end as a double of seconds.
  const float fs = 400000;
  ChannelTrace t;
  t.describe(described(fs));
  int64_t clock = int64_t{1'766'000'000} * 1'000'000'000;
  const size_t sizes[] = {3999, 4000, 4001, 1, 12345};
  for (int i = 0; i < 2000; ++i) {
    size_t n = sizes[i % 5];
    clock +=
        static_cast<int64_t>(static_cast<uint32_t>(static_cast<int64_t>(n) * 10'000'000 / fs)) *
        100;
    t.add(static_cast<double>(clock) / 1e9, std::vector<float>(n, 0.0f));
  }
  EXPECT_EQ(t.counts().lostBlocks, 0u);
  EXPECT_EQ(t.counts().lateBlocks, 0u);
  // A new description starts the counts anew.
  t.describe(described(fs));
  EXPECT_EQ(t.counts().blocks, 0u);
  EXPECT_EQ(t.history().count(), 0u);
}

TEST(ClientMonitor, TheScopeTraceOfTheSquareSignal) {
  // At 25 kHz the square signal's half period is 32 values: 1.28 ms. A 10 ms
  // span (250 values) in 250 columns shows one value per column.
  // Folded when the test says, not by the hub's own thread.
  MonitorHub hub(std::chrono::milliseconds(0));
  auto client = hub.attach(7, 56);
  const float sensitivity = 9.3132e-7f;  // mV per count
  const float level = 2147483648.0f * sensitivity;
  client->describe(5, described(25000, level));
  client->describe(9, described(25000, level));
  std::vector<float> sq = square(25000, sensitivity);
  client->add(5, 2.0, sq);
  TraceView view;
  ASSERT_TRUE(hub.trace({7, 5}, 0.010, 250, &view));
  EXPECT_EQ(view.end, 0u) << "staged, not yet folded";
  hub.fold();
  const float a = static_cast<float>(tarvo::sim::kTestLevel) * sensitivity;

  ASSERT_TRUE(hub.trace({7, 5}, 0.010, 250, &view));
  EXPECT_EQ(view.end, 25000u);
  ASSERT_EQ(view.columns.size(), 250u);
  // The span is frames 24750..24999; frame f is high when (f / 32) is even.
  for (size_t c = 0; c < 250; ++c) {
    SCOPED_TRACE(c);
    uint64_t f = 24750 + c;
    float want = (f / 32) % 2 == 0 ? a : -a;
    EXPECT_EQ(view.columns[c].min, want);
    EXPECT_EQ(view.columns[c].max, want);
  }

  // A span longer than what came: the values fill the right-hand part.
  ASSERT_TRUE(hub.trace({7, 5}, 2.0, 100, &view));
  EXPECT_TRUE(view.columns[0].empty());
  EXPECT_TRUE(view.columns[49].empty());
  EXPECT_EQ(view.columns[99].max, a);
  EXPECT_EQ(view.columns[99].min, -a);

  EXPECT_FALSE(hub.trace({7, 6}, 0.01, 10, &view)) << "not described";
  EXPECT_FALSE(hub.trace({8, 5}, 0.01, 10, &view)) << "no such client";

  auto rows = hub.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key.channel, 5);
  EXPECT_EQ(rows[0].counts.values, 25000u);
  EXPECT_FLOAT_EQ(static_cast<float>(rows[0].lastSecond.rms), a);
  EXPECT_EQ(rows[0].peak100ms, a);
  EXPECT_EQ(rows[1].peak100ms, 0.0f);

  // The client lets its attach go: the hub forgets it.
  client.reset();
  EXPECT_TRUE(hub.rows().empty());
}

TEST(ClientMonitor, BlocksHandedOverWhileTheWindowReads) {
  // A client's thread adds, the hub's thread folds, this thread reads:
  // every block arrives once, in order, and none is skipped while the
  // folding keeps up.
  MonitorHub hub;
  auto client = hub.attach(1, 4);
  for (int32_t c = 0; c < 4; ++c) client->describe(c, described(25000));
  const uint64_t blocks = 2000;
  std::thread feeding([&] {
    std::vector<float> v(250);
    for (uint64_t b = 0; b < blocks; ++b) {
      for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(b * v.size() + i);
      for (int32_t c = 0; c < 4; ++c) client->add(c, 10.0 + (b + 1) * 0.01, v);
      if (b % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  TraceView view;
  while (true) {
    auto rows = hub.rows();
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_TRUE(hub.trace({1, 2}, 0.01, 50, &view));
    if (rows[3].counts.values == blocks * 250) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  feeding.join();
  hub.fold();
  for (const auto& row : hub.rows()) {
    SCOPED_TRACE(row.key.channel);
    EXPECT_EQ(row.counts.values, blocks * 250);
    EXPECT_EQ(row.counts.blocks, blocks);
    EXPECT_EQ(row.counts.lostBlocks, 0u);
    EXPECT_EQ(row.counts.lateBlocks, 0u);
    EXPECT_EQ(row.counts.skippedValues, 0u);
  }
  // The newest 250 values, one per column: the ramp's last values.
  ASSERT_TRUE(hub.trace({1, 2}, 0.01, 250, &view));
  EXPECT_EQ(view.columns.front().min, static_cast<float>(blocks * 250 - 250));
  EXPECT_EQ(view.columns.back().max, static_cast<float>(blocks * 250 - 1));
}

TEST(ClientMonitor, AFullStageSkipsValuesNotBlocks) {
  MonitorHub hub(std::chrono::milliseconds(0));
  auto client = hub.attach(1, 1);
  client->describe(0, described(400000));
  std::vector<float> v(4000, 1.0f);
  const size_t fits = ClientMonitor::kMaxStagedValues / v.size();
  for (size_t b = 0; b < fits + 3; ++b) client->add(0, 1.0 + (b + 1) * 0.01, v);
  hub.fold();
  auto rows = hub.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].counts.blocks, fits + 3);
  EXPECT_EQ(rows[0].counts.values, (fits + 3) * v.size());
  EXPECT_EQ(rows[0].counts.skippedValues, 3 * v.size());
  EXPECT_EQ(rows[0].counts.lostBlocks, 0u) << "skipped blocks still follow on";

  // A slow channel stages 16 s of its rate, at least 4096 values: a client's
  // huge blocks cost it no more than that.
  EXPECT_EQ(ClientMonitor::staged_limit(100), ClientMonitor::kMinStagedValues);
  EXPECT_EQ(ClientMonitor::staged_limit(1000), 16000u);
  EXPECT_EQ(ClientMonitor::staged_limit(25000), ClientMonitor::kMaxStagedValues);
  EXPECT_EQ(ClientMonitor::staged_limit(400000), ClientMonitor::kMaxStagedValues);
  client->describe(0, described(100));
  std::vector<float> full(ClientMonitor::kMinStagedValues, 2.0f), huge(1000000, 3.0f);
  client->add(0, 100.0, full);
  client->add(0, 100.01, std::span<const float>(huge).first(1));
  hub.fold();
  client->add(0, 200.0, huge);
  hub.fold();
  rows = hub.rows();
  EXPECT_EQ(rows[0].counts.blocks, 3u);
  EXPECT_EQ(rows[0].counts.values, full.size() + 1 + huge.size());
  EXPECT_EQ(rows[0].counts.skippedValues, 1 + huge.size());
}

// Each ring is sized for the channel's rate: a slow channel's history takes
// a small share of a fast one's and still holds the scope's longest span,
// value for value.
TEST(MinMaxHistory, RingsSizedByTheRate) {
  struct Row {
    uint64_t rate;
    size_t raw, eights, sixtyFours, fiveTwelves;
  } rows[] = {
      {400000, 8192, 8192, 8192, 8192},  // 224 KiB, as for any faster rate
      {1000, 8192, 2048, 256, 64},       // 10.5 s: 10500, 1313, 165, 21 buckets
      {100, 2048, 256, 64, 64},
      {1, 64, 64, 64, 64},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rate);
    MinMaxHistory h(r.rate);
    EXPECT_EQ(h.ring_size(0), r.raw);
    EXPECT_EQ(h.ring_size(1), r.eights);
    EXPECT_EQ(h.ring_size(2), r.sixtyFours);
    EXPECT_EQ(h.ring_size(3), r.fiveTwelves);
    EXPECT_EQ(h.bytes(),
              r.raw * sizeof(float) + (r.eights + r.sixtyFours + r.fiveTwelves) * sizeof(Extent));
  }
  EXPECT_LE(MinMaxHistory(100).bytes() * 20, MinMaxHistory(400000).bytes());

  // 100 Hz for a minute, in blocks of every size the pieces cut: the last
  // 10 s of the ramp in 500 columns of two values, exact.
  MinMaxHistory h(100);
  push_ramp(h, 6000);
  std::vector<float> big(20000);
  std::iota(big.begin(), big.end(), 6000.0f);
  h.push(big);
  ASSERT_EQ(h.count(), 26000u);
  std::vector<Extent> out(500);
  h.columns(25000, 26000, out);
  for (size_t c = 0; c < out.size(); ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(out[c].min, 25000.0f + 2 * c);
    EXPECT_EQ(out[c].max, 25001.0f + 2 * c);
  }
  // A description resizes: the channel's rings follow its rate.
  ChannelTrace t;
  EXPECT_EQ(t.history().bytes(), MinMaxHistory(1).bytes()) << "undescribed: the smallest rings";
  ChannelDescription d;
  d.samplingFrequency = 400000;
  t.describe(d);
  EXPECT_EQ(t.history().bytes(), MinMaxHistory(400000).bytes());
  d.samplingFrequency = 100;
  t.describe(d);
  EXPECT_EQ(t.history().bytes(), MinMaxHistory(100).bytes());
}

// A client's texts as the window shows them: one line, no control
// characters, valid UTF-8, a few marks on a character, 256 code points.
TEST(ClientMonitor, NamesAndUnitsAreBounded) {
  const std::string e = "e", mark = "\xCC\x81";  // U+0301
  std::string marks = e;
  for (int i = 0; i < 30000; ++i) marks += mark;
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += "line " + std::to_string(i) + "\n";
  std::string longName(1000, 'x');
  std::string cyrillic;
  for (int i = 0; i < 300; ++i) cyrillic += "\xD0\x96";  // U+0416
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Row {
    const char* what;
    std::string sent, shown;
  } rows[] = {
      {"plain", "Tarvo 1234 A1", "Tarvo 1234 A1"},
      {"marks on one letter", marks, e + mark + mark + mark + mark},
      {"many lines", lines, "line 0"},
      {"carriage return", "mV\rkV", "mV"},
      {"control characters", std::string("m\x01V\x1b[2J\x7f", 9) + "\xC2\x9B", "mV[2J"},
      {"long", longName, std::string(255, 'x') + ellipsis},
      {"exactly 256", std::string(256, 'y'), std::string(256, 'y')},
      {"long, two bytes each", cyrillic, cyrillic.substr(0, 2 * 255) + ellipsis},
      {"invalid UTF-8",
       "a\xFF\xC0\x80"
       "b\xED\xA0\x80",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut sequence at the end", "ab\xE2\x80", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  MonitorHub hub(std::chrono::milliseconds(0));
  auto client = hub.attach(3, 1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(tarvo::monitor::bounded_text(r.sent), r.shown);
    ChannelDescription d = described(25000);
    d.name = d.unit = d.device = d.key = r.sent;
    client->describe(0, d);
    const auto got = hub.rows();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].description.name, r.shown);
    EXPECT_EQ(got[0].description.unit, r.shown);
    EXPECT_EQ(got[0].description.device, r.shown);
    EXPECT_EQ(got[0].description.key, r.shown);
  }
}

// Once the stream stops, the statistics go absent when they are older than
// their span (plus the grace for the client's batching); a new second brings
// them back.
TEST(ClientMonitor, StatisticsOlderThanTheirSpanAreAbsent) {
  using std::chrono::milliseconds;
  MonitorHub hub(milliseconds(0));
  auto client = hub.attach(1, 1);
  client->describe(0, described(1000));
  const auto t0 = tarvo::monitor::MonitorClock::now();
  std::vector<float> v(1000, 2.0f);
  client->add(0, 1.0, v);
  hub.fold(t0);
  struct Row {
    milliseconds after;
    bool second, peak;
  } rows[] = {
      {milliseconds(0), true, true},      {milliseconds(600), true, true},
      {milliseconds(601), true, false},   {milliseconds(1500), true, false},
      {milliseconds(1501), false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.after.count());
    const auto got = hub.rows(t0 + r.after);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lastSecond.values > 0, r.second);
    if (r.second) {
      EXPECT_EQ(got[0].lastSecond.max, 2.0f);
    }
    EXPECT_EQ(got[0].peakKnown, r.peak);
    EXPECT_EQ(got[0].peak100ms, r.peak ? 2.0f : 0.0f);
    EXPECT_EQ(got[0].counts.values, 1000u) << "the counts stay";
  }
  // Half a second more at 5 s: the peak is back, the second not yet whole.
  std::vector<float> half(500, -3.0f);
  client->add(0, 1.5, half);
  hub.fold(t0 + milliseconds(5000));
  auto got = hub.rows(t0 + milliseconds(5000));
  EXPECT_TRUE(got[0].peakKnown);
  EXPECT_EQ(got[0].peak100ms, 3.0f);
  EXPECT_EQ(got[0].lastSecond.values, 0u);
  client->add(0, 2.0, half);
  hub.fold(t0 + milliseconds(5500));
  got = hub.rows(t0 + milliseconds(5500));
  EXPECT_EQ(got[0].lastSecond.values, 1000u);
  EXPECT_EQ(got[0].lastSecond.min, -3.0f);
}

}  // namespace monitor_test
