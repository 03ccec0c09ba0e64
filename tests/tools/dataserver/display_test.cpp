// The texts and placements the data server's window draws: SI prefixes
// with the channel's unit, a channel's name under its device, level bar
// labels that thin out, and traces that are identical.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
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
      {999.99, "mV", "1 V"},          // not "1000 mV"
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
      {20, 14, 1},   // the default width: every bar
      {12, 14, 2},   // 760 px for 56 bars: every other one
      {5, 14, 4},    // one per module
      {1, 14, 32},
      {0, 14, size_t{1} << 20},  // no room at all: none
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

TEST(DisplayLayout, IdenticalTracesAreFound) {
  auto trace = [](std::vector<Extent> columns, const char* unit = "mV") {
    TraceView t;
    t.columns = std::move(columns);
    t.unit = unit;
    return t;
  };
  const std::vector<Extent> a = {{1, 2}, {}, {-1, 3}};
  const std::vector<Extent> b = {{1, 2}, {}, {-1, 4}};
  std::vector<TraceView> traces = {trace(a), trace(b), trace(a), trace(a, "V"), trace(b), trace({{1, 2}})};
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
  EXPECT_EQ(tarvo::monitor::readout_text(traces, 0, "-9 ms", 0), "t -9 ms, cursor 0 mV | A1 2.499 V | "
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
