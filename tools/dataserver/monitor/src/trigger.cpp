// The trigger's edge search and the capture it places.
#include "monitor/trigger.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tarvo::monitor {

// Finds where a signal crosses a level and places a capture of span values around the crossing.
// scan() alternates between searching for an edge and waiting for the values after it; either can
// go on over several calls, since the armed side and the pending edge are kept between them.
// Positions are running value counts, so values must be passed in order.
std::optional<uint64_t> find_edge(std::span<const float> values, uint64_t first,
                                  const TriggerSettings& settings, bool* armed) {
  const double h = std::isfinite(settings.hysteresis) ? std::max(0.0, settings.hysteresis) : 0.0;
  const bool rising = settings.edge == TriggerEdge::Rising;
  // Compared in float, as the values are: a level given in double would
  // otherwise put a value equal to it on the wrong side.
  const float level = static_cast<float>(settings.level);
  // With level 1.0 and hysteresis 0.2, a rising search arms below 0.8 and fires at 1.0, so noise
  // between the two places no further edge.
  const float arm = static_cast<float>(rising ? settings.level - h : settings.level + h);
  bool a = *armed;
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    if (rising) {
      if (a && v >= level) {
        *armed = false;
        return first + i;
      }
      if (v < arm) a = true;
    } else {
      if (a && v <= level) {
        *armed = false;
        return first + i;
      }
      if (v > arm) a = true;
    }
  }
  *armed = a;
  return std::nullopt;
}

uint64_t pre_values(const TriggerSettings& settings) {
  const uint64_t span = std::max<uint64_t>(1, settings.span);
  const double pre = std::isfinite(settings.pre) ? std::clamp(settings.pre, 0.0, 0.9) : 0.0;
  // The edge's own value always stays inside the span: span 1 with pre 0.9 rounds to 1 and is cut
  // to 0.
  return std::min<uint64_t>(span - 1, static_cast<uint64_t>(std::llround(pre * span)));
}

TriggerTracker::TriggerTracker(const TriggerSettings& settings, uint64_t count)
    : settings_(settings), count_(count), searchFrom_(count) {
  settings_.span = std::max<uint64_t>(1, settings_.span);
}

void TriggerTracker::rearm() {
  shown_.reset();
  pending_.reset();
  searching_ = true;
  armed_ = false;
  searchFrom_ = count_;
}

void TriggerTracker::complete() {
  const uint64_t end = *pending_ + (settings_.span - pre_values(settings_));
  shown_ = pending_;
  pending_.reset();
  // The search goes on after the capture, with the signal's side to be
  // seen anew; Single keeps its capture.
  searching_ = settings_.mode != TriggerMode::Single;
  armed_ = false;
  searchFrom_ = end;
}

void TriggerTracker::scan(std::span<const float> values) {
  const uint64_t base = count_;
  const uint64_t n = values.size();
  uint64_t i = 0;
  while (i < n) {
    if (pending_) {
      // Exclusive end: span 1000, pre 0.25 and an edge at 1200 give 1950. A capture reaching past
      // these values stays pending for the next call.
      const uint64_t end = *pending_ + (settings_.span - pre_values(settings_));
      if (end > base + n) break;
      i = std::max(i, end - base);
      complete();
    } else if (searching_) {
      const std::optional<uint64_t> edge =
          find_edge(values.subspan(static_cast<size_t>(i)), base + i, settings_, &armed_);
      if (!edge) break;
      pending_ = edge;
      i = *edge - base + 1;
    } else {
      break;
    }
  }
  count_ = base + n;
}

// A capture still filling would have a hole in it, so it is dropped; one already shown stays.
void TriggerTracker::gap() {
  armed_ = false;
  if (pending_) {
    pending_.reset();
    searching_ = true;
  }
}

ScopeWindow TriggerTracker::window() const {
  ScopeWindow w;
  const uint64_t span = settings_.span;
  const bool quiet = searching_ && !pending_ && count_ - searchFrom_ > span;
  if (settings_.mode == TriggerMode::Auto && (!shown_ || quiet)) {
    w.state = ScopeWindow::State::FreeRunning;
    // Signed, because fewer than span values may have come: 300 values with span 1000 begin at
    // -700.
    w.begin = static_cast<int64_t>(count_) - static_cast<int64_t>(span);
    return w;
  }
  if (!shown_) return w;
  w.capture = true;
  w.trigger = *shown_;
  w.begin = static_cast<int64_t>(*shown_) - static_cast<int64_t>(pre_values(settings_));
  w.state = settings_.mode == TriggerMode::Single && !searching_ && !pending_
                ? ScopeWindow::State::Held
                : ScopeWindow::State::Triggered;
  return w;
}

}  // namespace tarvo::monitor
