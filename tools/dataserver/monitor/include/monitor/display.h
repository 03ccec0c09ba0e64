// How the data server's window writes and places what the monitor gives:
// numbers with an SI prefix before the channel's unit, a channel's name
// within its device, the level bars' scale and labels where there is room,
// and which of the scope's traces are identical. Pure, so that tests check the texts
// and numbers the window draws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/monitor.h"

namespace tarvo::monitor {

// A unit split into an SI prefix and what it applies to: "mV" is 1e-3 of
// "V". A unit that is no known SI unit (or none) keeps its text whole,
// with si false: its numbers get no prefix.
struct SiUnit {
  bool si = false;
  double factor = 1;  // of the base unit
  std::string base;
};
SiUnit si_unit(std::string_view unit);

// A scale for numbers in a unit: shown = value / divisor, followed by unit.
struct SiScale {
  double divisor = 1;
  std::string unit;
};
// The prefix that writes magnitude (in unit) with 1 to 3 digits before the
// point: for -3.275e8 in "mV", divisor 1e6 and "kV".
SiScale si_scale(double magnitude, std::string_view unit);

// value in unit with digits significant digits and its own prefix:
// "-327.5 kV", "12.3 mV", "0 mV"; "-" for a value that is not finite.
std::string si_text(double value, std::string_view unit, int digits = 4);
// value on a scale: "400 kV" for 4e8 mV on si_scale's kV.
std::string scaled_text(double value, const SiScale& scale, int digits = 4);

// A channel's name as shown under its device's row: without the device's
// name before it ("A1" for "Tarvo 1234 A1" of "Tarvo 1234"), else whole.
std::string channel_label(std::string_view name, std::string_view device);

// Every how many level bars a label fits: the least of 1, 2, 4, 8, ... whose
// run of bars is at least the label's width plus a gap.
size_t label_step(double barPitch, double labelWidth);

// The level bars' scale. A channel's full scale (2^31 counts) is far above
// any level a sensor gives (655 kV at 0.305 mV a count, where a 1 V sine is
// 116 dB below it), so a bar is drawn against a full bar fitted to the
// largest peak of the last 100 ms among the channels of its unit: the least
// 1, 2 or 5 times a power of ten at or above it. The previous full bar stays
// while the largest still fits it and is at least 90 % of the next smaller
// step, so that a level near a step does not make the scale jump to and fro.
// 0 while there is no level above 0 and no previous full bar.
double full_bar(double largest, double previous);

struct LevelScale {
  struct Full {
    std::string unit;
    double level = 0;  // a full bar, in unit
  };
  // One per unit with a known peak, in the order of the rows.
  std::vector<Full> full;
  // Per row, the share of its unit's full bar its peak fills (0..1); -1
  // when its peak is not known (no values in the last 100 ms): no bar.
  std::vector<double> share;
};
// The scale for rows, after the previous one's full bars (empty at first).
LevelScale level_scale(const std::vector<ChannelRow>& rows,
                       const std::vector<LevelScale::Full>& previous);
// What a full bar means: "full bar 2 V", "full bar 2 V, 500 Pa"; empty when
// no bar can be drawn.
std::string full_bar_text(const LevelScale& scale);

// For each trace, the first trace before it whose columns (and unit) are the
// very same, or itself: identical traces draw over each other, and the
// legend says which.
std::vector<size_t> identical_to(const std::vector<TraceView>& traces);

// The unit of the scope's vertical axis: the traces' unit when they share
// one, else none.
std::string axis_unit(const std::vector<TraceView>& traces);
// The legend's text per trace: the channel's name (within its device when
// all traces are of one), and the trace it is identical to, if any.
std::vector<std::string> legend_texts(const std::vector<TraceView>& traces);
// The line under the scope for the cursor at a pixel column: the time, the
// cursor's level and every trace's extent in that column, identical traces
// each by name.
std::string readout_text(const std::vector<TraceView>& traces, size_t column,
                         const std::string& time, double cursor);

}  // namespace tarvo::monitor
