// The scope's trigger: the edge search with its hysteresis, the capture's
// placement to the sample on the simulator's square and sine (rising and
// falling, with pre-trigger), the modes, and the scope the hub builds over a
// capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.h"
#include "monitor/trigger.h"
#include "sim/signal.h"

namespace trigger_test {

using tarvo::monitor::ChannelDescription;
using tarvo::monitor::find_edge;
using tarvo::monitor::MonitorHub;
using tarvo::monitor::pre_values;
using tarvo::monitor::ScopeWindow;
using tarvo::monitor::TriggerEdge;
using tarvo::monitor::TriggerMode;
using tarvo::monitor::TriggerRequest;
using tarvo::monitor::TriggerSettings;
using tarvo::monitor::TriggerTracker;
using tarvo::sim::TestMode;

// mV per count of the simulator's conf.xml.
constexpr float kResolution = 0.305f;

std::vector<float> simulated(TestMode mode, uint32_t rate, uint64_t frames, uint32_t channel = 0) {
  std::vector<float> v(frames);
  for (uint64_t f = 0; f < frames; ++f)
    v[f] = static_cast<float>(
               tarvo::sim::expected_value(channel, f, rate, mode, tarvo::sim::SampleFormat::I4)) *
           kResolution;
  return v;
}

// Pushes values in blocks of uneven sizes, so that edges and capture ends
// fall inside blocks, on their first values and on their last.
template <class Each>
void in_blocks(std::span<const float> values, Each&& each) {
  const size_t sizes[] = {1, 999, 64, 4093, 7, 250, 1024};
  for (size_t at = 0, i = 0; at < values.size(); ++i) {
    const size_t n = std::min(sizes[i % std::size(sizes)], values.size() - at);
    each(values.subspan(at, n));
    at += n;
  }
}

TEST(FindEdge, LevelHysteresisAndArming) {
  struct Row {
    const char* name;
    std::vector<float> values;
    TriggerEdge edge;
    double level, hysteresis;
    bool armedBefore;
    std::optional<uint64_t> at;
    bool armedAfter;
  } rows[] = {
      {"rising: the first value at the level",
       {-1, -0.5, 0, 1},
       TriggerEdge::Rising,
       0,
       0,
       false,
       2,
       false},
      {"rising: starting above, an edge needs a value below first",
       {1, 2, -1, 3},
       TriggerEdge::Rising,
       0,
       0,
       false,
       3,
       false},
      {"rising: armed by the block before", {0.5, 2}, TriggerEdge::Rising, 0, 0, true, 0, false},
      {"rising: noise within the band does not arm",
       {-0.4, 0.1, -0.3, 0.2, -1.1, 0.05},
       TriggerEdge::Rising,
       0,
       1,
       false,
       5,
       false},
      {"rising: no edge, armed at the end",
       {3, 2, -2},
       TriggerEdge::Rising,
       0,
       1,
       false,
       std::nullopt,
       true},
      {"falling: the first value at or below",
       {5, 3, 1, 0.5},
       TriggerEdge::Falling,
       1,
       0,
       false,
       2,
       false},
      {"falling: above level + hysteresis first",
       {1.5, 0, 2.5, 0.9},
       TriggerEdge::Falling,
       1,
       1,
       false,
       3,
       false},
      {"falling: no edge", {0, 0, 0}, TriggerEdge::Falling, 1, 0, false, std::nullopt, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TriggerSettings s;
    s.edge = r.edge;
    s.level = r.level;
    s.hysteresis = r.hysteresis;
    bool armed = r.armedBefore;
    const auto at = find_edge(r.values, 100, s, &armed);
    ASSERT_EQ(at.has_value(), r.at.has_value());
    if (at) {
      EXPECT_EQ(*at, 100 + *r.at);
    }
    EXPECT_EQ(armed, r.armedAfter);
  }
}

// The frame within a period where the simulator's sine (channel 0) at rate
// passes level (in counts) on edge, whatever the noise: the first frame
// beyond it by more than the noise after one short of it by more. 0 when
// the noise could move the edge.
uint64_t sine_edge(uint32_t rate, TriggerEdge edge, double level) {
  const uint32_t period = rate / tarvo::sim::kSineHz;
  uint64_t found = 0;
  int count = 0;
  for (uint64_t f = 1; f <= period; ++f) {
    const double v = tarvo::sim::kSine[tarvo::sim::sine_phase(f, rate)];
    const double before = tarvo::sim::kSine[tarvo::sim::sine_phase(f - 1, rate)];
    const double n = tarvo::sim::kNoise;
    const bool beyond = edge == TriggerEdge::Rising ? v - n >= level && before + n < level
                                                    : v + n <= level && before - n > level;
    const bool maybe = edge == TriggerEdge::Rising ? v + n >= level && before - n < level
                                                   : v - n <= level && before + n > level;
    if (beyond) found = f % period;
    count += maybe;
  }
  return count == 1 ? found : 0;
}

struct Placement {
  const char* name;
  TestMode mode;
  uint32_t rate;
  TriggerEdge edge;
  double levelCounts;
  double pre;
  uint64_t span;
  uint64_t period;  // frames
  uint64_t phase;   // of the trigger point in a period
};

std::vector<Placement> placements() {
  return {
      {"square rising at 0, no pre-trigger", TestMode::Square, 25000, TriggerEdge::Rising, 0, 0,
       250, 64, 0},
      {"square falling at 0, 25 % before", TestMode::Square, 25000, TriggerEdge::Falling, 0, 0.25,
       250, 64, 32},
      {"square rising at +8000, 90 % before", TestMode::Square, 400000, TriggerEdge::Rising, 8000,
       0.9, 4000, 64, 0},
      {"square falling at -8000, half before", TestMode::Square, 100000, TriggerEdge::Falling,
       -8000, 0.5, 1000, 64, 32},
      {"sine at 400 kHz rising at +0.5 V, 10 % before", TestMode::Off, 400000, TriggerEdge::Rising,
       1639.5, 0.1, 4000, 400, sine_edge(400000, TriggerEdge::Rising, 1639.5)},
      {"sine at 400 kHz falling at -0.3 V, 40 % before", TestMode::Off, 400000,
       TriggerEdge::Falling, -983.7, 0.4, 2000, 400,
       sine_edge(400000, TriggerEdge::Falling, -983.7)},
      {"sine at 25 kHz rising at +0.2 V, no pre-trigger", TestMode::Off, 25000, TriggerEdge::Rising,
       655.8, 0, 250, 25, sine_edge(25000, TriggerEdge::Rising, 655.8)},
      {"sine at 100 kHz falling at +0.7 V, 60 % before", TestMode::Off, 100000,
       TriggerEdge::Falling, 2295.3, 0.6, 1000, 100,
       sine_edge(100000, TriggerEdge::Falling, 2295.3)},
  };
}

TEST(TriggerTracker, EveryCaptureSitsOnTheSameSampleOfThePeriod) {
  for (const Placement& p : placements()) {
    SCOPED_TRACE(p.name);
    if (p.mode == TestMode::Off) {
      ASSERT_NE(p.phase, 0u) << "the row's level is within the noise";
    }
    const std::vector<float> v = simulated(p.mode, p.rate, 60 * p.span + 777);
    TriggerSettings s;
    s.mode = TriggerMode::Normal;
    s.edge = p.edge;
    s.level = p.levelCounts * kResolution;
    s.pre = p.pre;
    s.span = p.span;
    TriggerTracker t(s);
    std::vector<uint64_t> triggers;
    in_blocks(v, [&](std::span<const float> block) {
      t.scan(block);
      const ScopeWindow w = t.window();
      if (w.capture && (triggers.empty() || triggers.back() != w.trigger))
        triggers.push_back(w.trigger);
      if (w.capture) {
        EXPECT_EQ(w.state, ScopeWindow::State::Triggered);
        EXPECT_EQ(w.begin, static_cast<int64_t>(w.trigger - pre_values(s)));
        EXPECT_LE(w.begin + static_cast<int64_t>(p.span), static_cast<int64_t>(t.count()))
            << "shown only once complete";
      }
    });
    ASSERT_GE(triggers.size(), 5u);
    for (uint64_t at : triggers) {
      EXPECT_EQ(at % p.period, p.phase) << "trigger at " << at;
      // The value at the trigger point is past the level, the one before not.
      if (p.edge == TriggerEdge::Rising) {
        EXPECT_GE(v[at], s.level);
        EXPECT_LT(v[at - 1], s.level);
      } else {
        EXPECT_LE(v[at], s.level);
        EXPECT_GT(v[at - 1], s.level);
      }
    }
    // Each capture waits for the one before to be complete.
    for (size_t i = 1; i < triggers.size(); ++i)
      EXPECT_GE(triggers[i], triggers[i - 1] + p.span - pre_values(s));
  }
}

TEST(TriggerTracker, ACaptureIsShownOnceItsLastValueHasCome) {
  TriggerSettings s;
  s.mode = TriggerMode::Normal;
  s.span = 100;
  s.pre = 0.3;  // 30 before, 70 from the trigger point on
  TriggerTracker t(s);
  std::vector<float> v(200, -1.0f);
  for (size_t i = 50; i < 200; ++i) v[i] = 1.0f;  // the edge at 50
  t.scan(std::span<const float>(v).first(119));
  EXPECT_EQ(t.window().state, ScopeWindow::State::Waiting);
  EXPECT_FALSE(t.window().capture);
  t.scan(std::span<const float>(v).subspan(119, 1));
  ASSERT_TRUE(t.window().capture);
  EXPECT_EQ(t.window().trigger, 50u);
  EXPECT_EQ(t.window().begin, 20);
}

TEST(TriggerTracker, Modes) {
  // A square of period 64 for 2000 values, then a flat line.
  std::vector<float> sq = simulated(TestMode::Square, 25000, 2000);
  std::vector<float> flat(3000, 1.0f);
  struct Row {
    const char* name;
    TriggerMode mode;
    ScopeWindow::State duringSquare, afterFlat;
    bool heldFirst;  // the capture shown is the first one taken
  } rows[] = {
      {"auto: triggered, then free-running", TriggerMode::Auto, ScopeWindow::State::Triggered,
       ScopeWindow::State::FreeRunning, false},
      {"normal: triggered, then holds the last", TriggerMode::Normal, ScopeWindow::State::Triggered,
       ScopeWindow::State::Triggered, false},
      {"single: holds the first", TriggerMode::Single, ScopeWindow::State::Held,
       ScopeWindow::State::Held, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TriggerSettings s;
    s.mode = r.mode;
    s.span = 100;
    s.pre = 0.5;
    TriggerTracker t(s);
    // Before any edge: auto free-runs over the newest span, the others wait.
    t.scan(std::span<const float>(flat).first(10));
    EXPECT_EQ(t.window().state, r.mode == TriggerMode::Auto ? ScopeWindow::State::FreeRunning
                                                            : ScopeWindow::State::Waiting);
    if (r.mode == TriggerMode::Auto) {
      EXPECT_EQ(t.window().begin, 10 - 100);
    }
    const uint64_t offset = t.count();
    in_blocks(sq, [&](std::span<const float> b) { t.scan(b); });
    ScopeWindow w = t.window();
    EXPECT_EQ(w.state, r.duringSquare);
    ASSERT_TRUE(w.capture);
    // The first rising edge after the flat start is the square's frame 64.
    if (r.heldFirst) {
      EXPECT_EQ(w.trigger, offset + 64);
    }
    EXPECT_EQ((w.trigger - offset) % 64, 0u);
    // The square's last edge completes its capture on the flat line; then
    // nothing comes.
    t.scan(flat);
    w = t.window();
    EXPECT_EQ(w.state, r.afterFlat);
    const ScopeWindow held = w;
    t.scan(flat);
    w = t.window();
    EXPECT_EQ(w.state, r.afterFlat);
    if (r.mode == TriggerMode::Auto) {
      EXPECT_EQ(w.begin, static_cast<int64_t>(t.count()) - 100);
    } else {
      ASSERT_TRUE(w.capture);
      EXPECT_EQ(w.trigger, held.trigger);
      EXPECT_EQ((w.trigger - offset) % 64, 0u);
    }
    // Re-armed: Single takes the next edge again, and nothing is held.
    t.rearm();
    EXPECT_EQ(t.window().state, r.mode == TriggerMode::Auto ? ScopeWindow::State::FreeRunning
                                                            : ScopeWindow::State::Waiting);
    const uint64_t again = t.count();
    in_blocks(sq, [&](std::span<const float> b) { t.scan(b); });
    ASSERT_TRUE(t.window().capture);
    if (r.heldFirst) {
      EXPECT_EQ(t.window().trigger, again + 64);
    }
  }
}

TEST(TriggerTracker, AGapDropsTheCaptureFillingAcrossIt) {
  TriggerSettings s;
  s.mode = TriggerMode::Normal;
  s.span = 100;
  TriggerTracker t(s);
  std::vector<float> v = {-1, -1, 1, 1};
  t.scan(v);  // the edge at 2, its capture still filling
  t.gap();
  std::vector<float> high(200, 1.0f);
  t.scan(high);
  EXPECT_FALSE(t.window().capture) << "no edge after the gap: the signal was never seen below";
}

ChannelDescription described(float fs) {
  ChannelDescription d;
  d.device = "Tarvo 1234";
  d.name = "Tarvo 1234 A1";
  d.unit = "mV";
  d.samplingFrequency = fs;
  d.level = 2000;
  d.state = 2;
  return d;
}

TEST(MonitorHub, TheScopeOverACaptureShowsTheEdgeAtItsColumn) {
  // One value per column: the column of the trigger point is the first past
  // the level, on the source and on a channel of the same client fed
  // alongside it (a quarter period of the sine ahead of it, the square
  // there). The hub's thread does not fold: the test does.
  for (const Placement& p : placements()) {
    SCOPED_TRACE(p.name);
    MonitorHub hub(std::chrono::milliseconds(0));
    auto client = hub.attach(3, 8);
    client->describe(0, described(static_cast<float>(p.rate)));
    client->describe(1, described(static_cast<float>(p.rate)));
    const double seconds = static_cast<double>(p.span) / p.rate;
    TriggerRequest request;
    request.source = {3, 0};
    request.settings.mode = TriggerMode::Normal;
    request.settings.edge = p.edge;
    request.settings.level = p.levelCounts * kResolution;
    request.settings.pre = p.pre;
    request.seconds = seconds;
    hub.set_trigger(request);
    const uint64_t frames = 10 * p.span + 333;
    const std::vector<float> a = simulated(p.mode, p.rate, frames, 0);
    const std::vector<float> b = simulated(p.mode, p.rate, frames, 1);
    double end = 1.7e9;
    size_t at = 0;
    in_blocks(a, [&](std::span<const float> block) {
      end += static_cast<double>(block.size()) / p.rate;
      client->add(0, end, block);
      client->add(1, end, std::span<const float>(b).subspan(at, block.size()));
      at += block.size();
      hub.fold();
    });
    const auto view = hub.scope({{3, 0}, {3, 1}}, seconds, p.span);
    ASSERT_TRUE(view.triggerOn);
    ASSERT_TRUE(view.captured);
    EXPECT_EQ(view.state, ScopeWindow::State::Triggered);
    EXPECT_EQ(view.sourceUnit, "mV");
    ASSERT_EQ(view.traces.size(), 2u);
    const size_t pre = static_cast<size_t>(view.triggerShare * static_cast<double>(p.span) + 0.5);
    TriggerSettings s;
    s.span = p.span;
    s.pre = p.pre;
    EXPECT_EQ(pre, pre_values(s));
    const auto& cols = view.traces[0].columns;
    ASSERT_EQ(cols.size(), p.span);
    const float level = static_cast<float>(request.settings.level);
    if (p.edge == TriggerEdge::Rising) {
      EXPECT_GE(cols[pre].max, level);
      if (pre > 0) {
        EXPECT_LT(cols[pre - 1].max, level);
      }
    } else {
      EXPECT_LE(cols[pre].min, level);
      if (pre > 0) {
        EXPECT_GT(cols[pre - 1].min, level);
      }
    }
    // The other channel shows its own values of the same frames.
    const uint64_t trigger = view.traces[0].end - p.span + pre;
    EXPECT_EQ(view.traces[1].end, view.traces[0].end);
    for (size_t c = 0; c < p.span; c += p.span / 10) {
      SCOPED_TRACE(c);
      EXPECT_EQ(view.traces[1].columns[c].min, b[trigger - pre + c]);
      EXPECT_EQ(cols[c].min, a[trigger - pre + c]);
    }
    EXPECT_EQ(trigger % p.period, p.phase);

    // The trigger off: the newest span, free-running.
    hub.set_trigger(std::nullopt);
    const auto free = hub.scope({{3, 0}}, seconds, p.span);
    EXPECT_FALSE(free.triggerOn);
    ASSERT_EQ(free.traces.size(), 1u);
    EXPECT_EQ(free.traces[0].columns.back().min, a.back());
  }
}

TEST(MonitorHub, TheWindowAsksWhileTheHubFolds) {
  // The hub's own thread folds, triggers and transforms while a client
  // thread adds module A's sine and this thread, as the window's would,
  // changes the trigger and the spectra and reads what they give.
  MonitorHub hub;
  auto client = hub.attach(2, 4);
  for (int32_t c = 0; c < 4; ++c) client->describe(c, described(100000));
  std::atomic<bool> stop{false};
  std::thread feeding([&] {
    // Ten whole periods: block after block, the sine goes on.
    const std::vector<float> block = simulated(TestMode::Off, 100000, 1000);
    double end = 10;
    while (!stop) {
      end += 0.01;
      for (int32_t c = 0; c < 4; ++c) client->add(c, end, block);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  tarvo::monitor::SpectrumRequest spectra;
  spectra.resolution = 50;
  TriggerRequest request;
  request.source = {2, 1};
  request.settings.mode = TriggerMode::Normal;
  request.settings.level = 500;
  request.seconds = 0.005;
  bool captured = false, transformed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; (!captured || !transformed) && std::chrono::steady_clock::now() < deadline;
       ++round) {
    if (round % 50 == 0) {
      hub.set_trigger(request);
      hub.set_spectra({{2, round / 50 % 4}, {2, 3}}, spectra);
    }
    captured |= hub.scope({{2, 0}, {2, 1}}, 0.005, 200).captured;
    tarvo::monitor::SpectrumView view;
    transformed |= hub.spectrum({2, 3}, 0, &view) && !view.peaks.empty();
    hub.rows();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  feeding.join();
  EXPECT_TRUE(captured);
  EXPECT_TRUE(transformed);
}

}  // namespace trigger_test
