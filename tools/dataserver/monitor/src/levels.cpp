// Levels from the statistics of a whole second.
#include "monitor/levels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo::monitor {

Levels levels_of(const SecondStats& second) {
  Levels l;
  if (second.values == 0) return l;
  l.known = true;
  l.rms = second.rms;
  l.peak = std::max(std::fabs(double{second.min}), std::fabs(double{second.max}));
  l.peakToPeak = double{second.max} - double{second.min};
  l.crest = l.rms > 0 ? l.peak / l.rms : std::numeric_limits<double>::quiet_NaN();
  return l;
}

}  // namespace tarvo::monitor
