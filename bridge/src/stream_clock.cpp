// The stream clock's steps: a block's length, a gap's, a restart from the
// server's time.
#include "bridge/stream_clock.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tarvo::bridge {

namespace {

// The clock's unit is 100 ns; the nanoseconds move in such steps.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kNanosecondsPerTick = 100;
// Latest server time, in seconds, whose nanoseconds fit the clock.
constexpr double kLargestServerTime =
    static_cast<double>(INT64_MAX / (kTicksPerSecond * kNanosecondsPerTick));

}  // namespace

void StreamClock::Advance(size_t frames, float rate) {
  const double ticks = static_cast<double>(static_cast<int64_t>(frames) * kTicksPerSecond) / rate;
  const auto step = static_cast<uint32_t>(static_cast<int64_t>(ticks));
  nanoseconds_ += static_cast<int64_t>(step) * kNanosecondsPerTick;
}

void StreamClock::Skip(uint64_t frames, float rate) {
  if (frames == 0 || !(rate > 0.0f)) return;
  // In 100 ns steps as Advance counts them, held below the clock's end.
  const double ticks = static_cast<double>(frames) * kTicksPerSecond / rate;
  const int64_t room = (INT64_MAX - nanoseconds_) / kNanosecondsPerTick;
  const int64_t step =
      ticks < static_cast<double>(room) ? std::min(static_cast<int64_t>(ticks), room) : room;
  nanoseconds_ += step * kNanosecondsPerTick;
}

bool StreamClock::Sync(double serverTime) {
  // A failed call gives the transport's negative code, not a time. That, or
  // a time the nanosecond clock cannot hold (NaN included), leaves the clock
  // where it stands: the stream's time stamps go on without a jump.
  if (!(serverTime >= 0.0 && serverTime < kLargestServerTime)) return false;
  const double seconds = std::floor(serverTime);
  const int64_t clock =
      static_cast<int64_t>(seconds * static_cast<double>(kTicksPerSecond)) * kNanosecondsPerTick;
  // The clock stands at the end of the latest block stamped. The server's
  // time in whole seconds may lie before it (a resume or an Apply within
  // the same second), and a recording's block times never go back: then
  // the clock goes on from where it stands.
  if (clock < nanoseconds_) return false;
  nanoseconds_ = clock;
  return true;
}

}  // namespace tarvo::bridge
