// What a stream of the Python package feeds: the link's sample callback
// hands every delivered block, with the host's clock at its arrival, to one
// sink (the iterated stream's queue, or the ring of the latest seconds), and
// the device tells the sink when the link is lost or the stream ended. Also
// the arrival marks both sinks keep, so that a run of frames they hand out
// carries the time its first frame came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "link/link.h"
#include "runtime/mutex.h"

namespace tarvo::python {

// Nanoseconds since 1970 of the host's clock.
int64_t host_clock_ns();

// Frames a sink hands out, with the stream's state as of the last of them.
struct Frames {
  std::vector<int32_t> values;  // whole frames, interleaved by frame
  uint64_t first_frame = 0;     // the stream's frames before them, the missing ones counted
  int64_t host_ns = 0;          // arrival of the first frame (0 when there is none)
  int64_t start_ns = 0;         // arrival of the stream's first frame (0 before it)
  uint64_t stamp = 0;           // the device's stamp as of the latest message
  uint32_t sequence = 0;        // sequence number of the latest sample message
  int32_t lost = LINK_LOST_NONE;
  bool ended = false;
};

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // The link's sample callback; user is the sink. I/O thread.
  static int32_t on_samples(LinkSession* session, void* user, const int32_t* values, int32_t count,
                            const LinkStreamMark* mark);
  // The link was lost (a LinkLostReason); wakes a waiting reader. Any thread.
  void lose(int32_t reason);
  // The stream was ended from this side (stopped, or the device closed).
  void end();
  // count values of the message with mark's sequence number, arrived at
  // arrival_ns (on_samples gives the host's clock). One call at a time.
  virtual void receive(const int32_t* values, std::size_t count, const LinkStreamMark& mark,
                       int64_t arrival_ns) = 0;

 protected:
  // Waits up to timeout until full() (called with lock_ held) holds, the
  // link is lost or the stream ended; true when one of them holds.
  template <typename Full>
  bool wait_for(std::chrono::milliseconds timeout, Full full) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    rt::MutexLock guard(lock_);
    const auto done = [&]() TARVO_REQUIRES(lock_) {
      return full() || lost_ != LINK_LOST_NONE || ended_;
    };
    while (!done()) {
      if (lock_.wait_until(signal_, deadline) == std::cv_status::timeout) return done();
    }
    return true;
  }

  // Notes a message's stamp and sequence number, and the arrival of the
  // stream's first values.
  void note(const LinkStreamMark& mark, std::size_t count, int64_t arrival_ns)
      TARVO_REQUIRES(lock_);
  // out's stream state (all but its values, first frame and arrival).
  void state(Frames& out) const TARVO_REQUIRES(lock_);

  // The sink's own state is guarded by this lock too.
  mutable rt::Mutex lock_;
  std::condition_variable signal_;

 private:
  int64_t start_ns_ TARVO_GUARDED_BY(lock_) = 0;
  uint64_t stamp_ TARVO_GUARDED_BY(lock_) = 0;
  uint32_t sequence_ TARVO_GUARDED_BY(lock_) = 0;
  int32_t lost_ TARVO_GUARDED_BY(lock_) = LINK_LOST_NONE;
  bool ended_ TARVO_GUARDED_BY(lock_) = false;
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
