// The texts and placements the data server's window draws: SI prefixes
// with the channel's unit, a channel's name under its device, the level
// bars' fitted scale and labels that thin out, and traces that are identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitor/display.h"

namespace display_test {

using tarvo::monitor::Extent;
using tarvo::monitor::TraceView;

TEST(DisplayText, NumbersWithAnSiPrefixBeforeTheUnit) {
  const std::string micro = "\u00b5";
  struct Row {
    double value;
    const char* unit;
    std::string text;
  } rows[] = {
      {-3.275e8, "mV", "-327.5 kV"},  // the old simulator's square, in mV
      {12.3, "mV", "12.3 mV"},
      {2498.56, "mV", "2.499 V"},
      {999.99, "mV", "1 V"},  // not "1000 mV"
      {0.0123, "mV", "12.3 " + micro + "V"},
      {0, "mV", "0 mV"},
      {-1.5e-3, "V", "-1.5 mV"},
      {101325, "Pa", "101.3 kPa"},
      {0.25, "kg", "250 g"},
      {1500, "Hz", "1.5 kHz"},
      {3.5, "counts", "3.5 counts"},  // no SI unit: no prefix
      {12345678, "", "1.235e+07"},
      {NAN, "mV", "-"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.value) + " " + r.unit);
    EXPECT_EQ(tarvo::monitor::si_text(r.value, r.unit), r.text);
  }
  // One scale for an axis: every label in the prefix of its largest.
  const auto scale = tarvo::monitor::si_scale(4e8, "mV");
  EXPECT_EQ(scale.unit, "kV");
  EXPECT_EQ(tarvo::monitor::scaled_text(-2e8, scale), "-200 kV");
  EXPECT_EQ(tarvo::monitor::scaled_text(5e6, scale), "5 kV");
}

TEST(DisplayText, ChannelNamesUnderTheirDevice) {
  EXPECT_EQ(tarvo::monitor::channel_label("Tarvo 1234 A1", "Tarvo 1234"), "A1");
  EXPECT_EQ(tarvo::monitor::channel_label("Tarvo 12345 A1", "Tarvo 1234"), "Tarvo 12345 A1");
  EXPECT_EQ(tarvo::monitor::channel_label("Tarvo 1234", "Tarvo 1234"), "Tarvo 1234");
  EXPECT_EQ(tarvo::monitor::channel_label("pressure", ""), "pressure");
}

TEST(DisplayLayout, LevelLabelsThinOutWhenThereIsNoRoom) {
  struct Row {
    double pitch, label;
    size_t step;
  } rows[] = {
      {20, 14, 1},                            // the default width: every bar
      {12, 14, 2},                            // 760 px for 56 bars: every other one
      {5, 14, 4},                             // one per module
      {1, 14, 32}, {0, 14, size_t{1} << 20},  // no room at all: none
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pitch);
    const size_t step = tarvo::monitor::label_step(r.pitch, r.label);
    EXPECT_EQ(step, r.step);
    if (r.pitch > 0) {
      EXPECT_GE(r.pitch * static_cast<double>(step), r.label + 4) << "labels never touch";
    }
  }
}

// A full bar is the least 1, 2 or 5 times a power of ten at or above the
// largest level; it stays while the level moves a little below it.
TEST(DisplayLayout, FullBarFitsTheLargestLevel) {
  struct Row {
    double largest, previous, full;
  } rows[] = {
      {1000.1, 0, 2000},                                           // the simulator's sine, mV
      {2498.6, 0, 5000},                                           // its test square
      {3.05, 0, 5},                                                // its noise
      {1000, 0, 1000},                                             // a step itself is full
      {0.0123, 0, 0.02},  {7e8, 0, 1e9},     {1990, 5000, 5000},   // fell just below 2000: held
      {900, 2000, 2000},                                           // 90 % of the step below
      {899, 2000, 1000},                                           // below that: the step below
      {1700, 5000, 2000}, {20, 5000, 20},    {5001, 5000, 10000},  // above: the next step at once
      {0, 0, 0},  // nothing but zeros: no scale yet
      {0, 2000, 2000},    {NAN, 2000, 2000}, {INFINITY, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.largest) + " after " + std::to_string(r.previous));
    EXPECT_DOUBLE_EQ(tarvo::monitor::full_bar(r.largest, r.previous), r.full);
  }
}

// The simulator's levels fill their bars visibly: each unit its own full
// bar, a stale channel no bar and no say in the scale.
TEST(DisplayLayout, LevelBarsOfRealisticLevels) {
  using tarvo::monitor::ChannelRow;
  using tarvo::monitor::LevelScale;
  auto row = [](const char* unit, float peak, bool known = true) {
    ChannelRow r;
    r.description.unit = unit;
    r.description.level = 6.55e8f;  // 2^31 counts of 0.305 mV
    r.peak100ms = peak;
    r.peakKnown = known;
    return r;
  };
  std::vector<ChannelRow> rows = {row("mV", 1000.1f),     row("mV", 2498.6f), row("mV", 3.05f),
                                  row("mV", 9e4f, false), row("Pa", 120),     row("mV", 0)};
  LevelScale scale = tarvo::monitor::level_scale(rows, {});
  ASSERT_EQ(scale.full.size(), 2u);
  EXPECT_EQ(scale.full[0].unit, "mV");
  EXPECT_DOUBLE_EQ(scale.full[0].level, 5000);
  EXPECT_EQ(scale.full[1].unit, "Pa");
  EXPECT_DOUBLE_EQ(scale.full[1].level, 200);
  const double shares[] = {0.2, 0.4997, 0.00061, -1, 0.6, 0};
  ASSERT_EQ(scale.share.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_NEAR(scale.share[i], shares[i], 1e-4) << "row " << i;
  EXPECT_EQ(tarvo::monitor::full_bar_text(scale), "full bar 5 V, 200 Pa");

  // The square stops: the sine's 1 V then fills half of 2 V. A level just
  // under the full bar keeps it.
  rows[1].peakKnown = false;
  rows[4].peak100ms = 190;
  scale = tarvo::monitor::level_scale(rows, scale.full);
  EXPECT_DOUBLE_EQ(scale.full[0].level, 2000);
  EXPECT_DOUBLE_EQ(scale.full[1].level, 200);
  EXPECT_NEAR(scale.share[0], 0.5, 1e-4);
  EXPECT_EQ(scale.share[1], -1);

  // A peak beyond every number fills its bar and leaves the others' scale.
  rows[2].peak100ms = INFINITY;
  scale = tarvo::monitor::level_scale(rows, scale.full);
  EXPECT_DOUBLE_EQ(scale.full[0].level, 2000);
  EXPECT_EQ(scale.share[2], 1);

  // Every stream stopped: no bars, nothing to say.
  for (ChannelRow& r : rows) r.peakKnown = false;
  scale = tarvo::monitor::level_scale(rows, scale.full);
  EXPECT_TRUE(scale.full.empty());
  EXPECT_EQ(std::count(scale.share.begin(), scale.share.end(), -1.0), 6);
  EXPECT_EQ(tarvo::monitor::full_bar_text(scale), "");
}

TEST(DisplayLayout, IdenticalTracesAreFound) {
  auto trace = [](std::vector<Extent> columns, const char* unit = "mV") {
    TraceView t;
    t.columns = std::move(columns);
    t.unit = unit;
    return t;
  };
  const std::vector<Extent> a = {{1, 2}, {}, {-1, 3}};
  const std::vector<Extent> b = {{1, 2}, {}, {-1, 4}};
  std::vector<TraceView> traces = {trace(a),      trace(b), trace(a),
                                   trace(a, "V"), trace(b), trace({{1, 2}})};
  EXPECT_EQ(tarvo::monitor::identical_to(traces), (std::vector<size_t>{0, 1, 0, 3, 1, 5}));
}

// Four identical traces of one device: the legend names each and says which
// it hides behind; the readout lists every one with its value and unit.
TEST(DisplayText, LegendAndReadoutOfIdenticalTraces) {
  std::vector<TraceView> traces;
  for (const char* name : {"Tarvo 1234 A1", "Tarvo 1234 A2", "Tarvo 1234 A3", "Tarvo 1234 B1"}) {
    TraceView t;
    t.key.client = 1;
    t.device = "Tarvo 1234";
    t.name = name;
    t.unit = "mV";
    t.columns = {{2498.6f, 2498.6f}, {-2498.6f, 2498.6f}};
    traces.push_back(t);
  }
  traces[3].columns[1] = {-12.3f, 3.0f};
  EXPECT_EQ(tarvo::monitor::legend_texts(traces),
            (std::vector<std::string>{"A1", "A2 (= A1)", "A3 (= A1)", "B1"}));
  EXPECT_EQ(tarvo::monitor::axis_unit(traces), "mV");
  EXPECT_EQ(tarvo::monitor::readout_text(traces, 1, "-5 ms", 1234.5),
            "t -5 ms, cursor 1.234 V | A1 -2.499 V .. 2.499 V | A2 -2.499 V .. 2.499 V | "
            "A3 -2.499 V .. 2.499 V | B1 -12.3 mV .. 3 mV");
  EXPECT_EQ(tarvo::monitor::readout_text(traces, 0, "-9 ms", 0),
            "t -9 ms, cursor 0 mV | A1 2.499 V | "
            "A2 2.499 V | A3 2.499 V | B1 2.499 V");
  // Of two devices, or two units: the whole names, no common unit.
  traces[3].device = "Tarvo 99";
  traces[3].name = "Tarvo 99 A1";
  traces[3].unit = "V";
  EXPECT_EQ(tarvo::monitor::legend_texts(traces)[3], "Tarvo 99 A1");
  EXPECT_EQ(tarvo::monitor::legend_texts(traces)[1], "Tarvo 1234 A2 (= Tarvo 1234 A1)");
  EXPECT_EQ(tarvo::monitor::axis_unit(traces), "");
}

}  // namespace display_test
