// What a stream of the Python package feeds: the link's sample callback
// hands every delivered block, with the host's clock at its arrival, to one
// sink (the iterated stream's queue, or the ring of the latest seconds), and
// the device tells the sink when the link is lost or the stream ended. Also
// the arrival marks both sinks keep, so that a run of frames they hand out
// carries the time its first frame came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "link/link.h"

namespace tarvo::python {

// Nanoseconds since 1970 of the host's clock.
int64_t host_clock_ns();

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // The link's sample callback; user is the sink. I/O thread.
  static int32_t on_samples(LinkSession* session, void* user, const int32_t* values, int32_t count,
                            const LinkStreamMark* mark);
  // The link was lost (a LinkLostReason); wakes a waiting reader. Any thread.
  virtual void lose(int32_t reason) = 0;
  // The stream was ended from this side (stopped, or the device closed).
  virtual void end() = 0;

 protected:
  // count values of the message with mark's sequence number, arrived at
  // arrival_ns. I/O thread, one call at a time.
  virtual void receive(const int32_t* values, std::size_t count, const LinkStreamMark& mark,
                       int64_t arrival_ns) = 0;
};

// When the stream's values arrived: one mark per sample message, its first
// value's place in the stream (in values, the missing ones counted) and the
// host's clock then. Bounded: past kMost marks the oldest go, and a place
// before the oldest mark kept is timed from it at the stream's rate.
class ArrivalMarks {
 public:
  // 64 Ki marks: about 3 s of sample messages at the top rate, far more at
  // any other; 1 MiB.
  static constexpr std::size_t kMost = std::size_t{1} << 16;

  void clear() { marks_.clear(); }
  void add(uint64_t place, int64_t arrival_ns);
  // The arrival of the message that held the value at place; 0 when no
  // mark is kept. values_per_second times places before the oldest mark.
  int64_t arrival(uint64_t place, double values_per_second) const;
  // Forgets the marks no later place than from needs.
  void forget_before(uint64_t from);

 private:
  struct Mark {
    uint64_t place;
    int64_t ns;
  };
  std::deque<Mark> marks_;
};

}  // namespace tarvo::python
