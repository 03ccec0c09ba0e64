// The stream clock: the time of the stream's next frame on the data server's
// clock, restarted from the server's time at each start and moved on by
// every frame the stream brings or misses. There is one per feed, owned by
// whoever makes the calls (the feed thread, feed_worker.h); others read the
// time it publishes. Block times never go back: a restart that would lie
// before where the clock stands leaves it there.
//
// The time is kept in nanoseconds, moved in whole 100 ns steps, so that a
// long stream's block times do not drift by rounding; the seconds that
// stamp the blocks, the priming values of a registration and what the
// window reads are all taken from it, so none of them can lie before
// another that came earlier. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo::bridge {

class StreamClock {
 public:
  StreamClock() = default;
  // A clock standing at nanoseconds.
  explicit StreamClock(int64_t nanoseconds) : nanoseconds_(nanoseconds) {}

  int64_t Nanoseconds() const { return nanoseconds_; }
  // The same time in seconds: that of the block that ends here, and of the
  // next registration's priming values.
  double Seconds() const { return static_cast<double>(nanoseconds_) / 1e9; }

  // Moves on by a block of frames at rate (Hz, above 0) that reached the
  // server, in whole 100 ns steps of the block's length.
  void Advance(size_t frames, float rate);
  // Moves on by frames that never reached the server; held at the end of
  // what the nanoseconds can count. Nothing without frames or a rate.
  void Skip(uint64_t frames, float rate);
  // Restarts from serverTime (seconds, as the server gives it) in whole
  // seconds, unless that lies before where the clock stands. A negative
  // time (a failed call's code), NaN or one the nanoseconds cannot hold
  // leaves the clock as it was. True when the clock moved there.
  bool Sync(double serverTime);

 private:
  int64_t nanoseconds_ = 0;
};

}  // namespace tarvo::bridge
