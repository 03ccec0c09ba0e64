// The scope's trigger: where in one channel's stream a capture begins. The
// search runs over the values as the monitor folds them in (never over the
// window's decimated columns), so a capture is placed to the sample. Pure:
// no lock, no clock; values are numbered from 0 in the order pushed, as the
// channel's history numbers them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tarvo::monitor {

enum class TriggerEdge { Rising, Falling };

// Auto shows the newest span when no trigger has come within a span;
// Normal holds the last capture until a newer one is complete; Single
// takes one capture and holds it until re-armed.
enum class TriggerMode { Auto, Normal, Single };

struct TriggerSettings {
  TriggerMode mode = TriggerMode::Auto;
  TriggerEdge edge = TriggerEdge::Rising;
  double level = 0;  // in the source channel's unit
  // How far the signal must first have been on the other side of level
  // (in the unit, >= 0), so that noise riding on a slow edge gives one
  // trigger and not a burst of them.
  double hysteresis = 0;
  double pre = 0.1;   // share of the span before the trigger point, 0..0.9
  uint64_t span = 1;  // values in a capture, at least 1
};

// The first value of values (value first + i of the stream) at which the
// edge passes level: for a rising edge a value at or above level after the
// signal was below level - hysteresis, for a falling one at or below level
// after it was above level + hysteresis. *armed carries whether the signal
// has been beyond the hysteresis band since the last edge, from one block to
// the next; it is left as it stands after the edge or the block's end.
std::optional<uint64_t> find_edge(std::span<const float> values, uint64_t first,
                                  const TriggerSettings& settings, bool* armed);

// Values of a capture before its trigger point: pre of the span, rounded,
// at most span - 1.
uint64_t pre_values(const TriggerSettings& settings);

// What the scope shows now.
struct ScopeWindow {
  enum class State {
    Waiting,      // armed, no capture yet (Normal and Single show nothing)
    Triggered,    // a capture is shown, and newer ones replace it
    FreeRunning,  // Auto without a trigger within a span: the newest span
    Held,         // Single: its capture is kept until re-armed
  };
  State state = State::Waiting;
  bool capture = false;  // begin and trigger below hold
  int64_t begin = 0;     // first value shown (may be before the stream's first)
  uint64_t trigger = 0;  // the trigger point, begin + pre_values
};

// Follows one channel's stream for the trigger: fed every block as it is
// folded, in order, it keeps the newest complete capture (all of its span
// has come). After a trigger the search pauses until its capture is complete
// (the hold-off of a capture's length after the trigger point).
class TriggerTracker {
 public:
  explicit TriggerTracker(const TriggerSettings& settings = {}, uint64_t count = 0);
  const TriggerSettings& settings() const { return settings_; }
  // Single: takes the next capture anew. Others: forgets the held one.
  void rearm();
  // Values pushed so far: the next value's number.
  uint64_t count() const { return count_; }
  // The next values of the stream.
  void scan(std::span<const float> values);
  // Values went missing before the next ones (they are not numbered): the
  // signal's side before them no longer counts, and a capture filling
  // across them is dropped.
  void gap();
  ScopeWindow window() const;

 private:
  void complete();

  TriggerSettings settings_;
  uint64_t count_ = 0;
  bool armed_ = false;
  bool searching_ = true;            // false while a capture fills, and once Single has one
  uint64_t searchFrom_ = 0;          // the value the search (re)started at
  std::optional<uint64_t> pending_;  // a trigger whose capture is filling
  std::optional<uint64_t> shown_;    // the newest complete capture's trigger
};

}  // namespace tarvo::monitor
