// The hand-over of one stream's samples from the link's I/O thread to the
// Python thread that iterates it. The I/O thread appends every delivered
// block to a bounded queue kept in whole frames (a loss starts and ends on a
// frame boundary, so every value kept stays at its channel's place; sample
// messages lost on the way are skipped in the stream's place, see
// sample_queue.h); the reader waits, without the interpreter's lock, for at
// least one whole frame, the link's lost report or the end of the stream, and
// then takes the whole frames queued up to the next place where frames of the
// stream are missing. A partial frame stays queued for the next take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge/sample_queue.h"
#include "link/link.h"
#include "runtime/mutex.h"

namespace tarvo::python {

class StreamFeed {
 public:
  // frame: values per frame (the enabled channels), at least 1. capacity:
  // most values held before the reader takes them.
  StreamFeed(std::size_t frame, std::size_t capacity);

  // The link's sample callback; user is the feed. I/O thread.
  static int32_t on_samples(LinkSession* session, void* user, const int32_t* values, int32_t count,
                            const LinkStreamMark* mark);
  // The link was lost (a LinkLostReason); wakes the reader. Any thread.
  void lose(int32_t reason);
  // The stream was ended from this side (stopped or the device closed).
  void end();

  struct Take {
    std::vector<int32_t> values;  // whole frames, interleaved by frame
    uint64_t skipped = 0;         // frames of the stream missing just before them
    uint64_t stamp = 0;           // the device's stamp as of the last value taken
    uint32_t sequence = 0;        // sequence number of the last sample message taken
    int32_t lost = LINK_LOST_NONE;
    bool ended = false;
  };
  // Waits up to timeout until a whole frame is queued, the link is lost or
  // the stream ended; true when one of them holds.
  bool wait(std::chrono::milliseconds timeout);
  // The whole frames queued now up to the next gap, with the state of the
  // stream.
  Take take();
  // Values lost because the reader fell behind; never goes down.
  uint64_t dropped() const { return queue_.Lost(); }

 private:
  bool ready() const TARVO_REQUIRES(lock_);

  const std::size_t frame_;
  bridge::SampleQueue queue_;
  mutable rt::Mutex lock_;
  std::condition_variable signal_;
  uint64_t stamp_ TARVO_GUARDED_BY(lock_) = 0;
  uint32_t sequence_ TARVO_GUARDED_BY(lock_) = 0;
  int32_t lost_ TARVO_GUARDED_BY(lock_) = LINK_LOST_NONE;
  bool ended_ TARVO_GUARDED_BY(lock_) = false;
};

}  // namespace tarvo::python
