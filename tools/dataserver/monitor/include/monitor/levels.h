// A channel's overall levels over its last whole second, as the table shows
// them beside the band RMS of its spectrum. Pure.
#pragma once

#include "monitor/monitor.h"

namespace tarvo::monitor {

struct Levels {
  bool known = false;  // false: no whole second to show
  double rms = 0;
  double peak = 0;        // the larger magnitude of min and max
  double peakToPeak = 0;  // max - min
  // peak / rms; not finite when the RMS is 0 (a signal of zeros has none).
  double crest = 0;
};
Levels levels_of(const SecondStats& second);

}  // namespace tarvo::monitor
