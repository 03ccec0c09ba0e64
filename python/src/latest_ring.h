// The latest seconds of a stream, for scripts that poll (Device.latest): a
// background stream feeds a ring of whole frames on the link's I/O thread,
// the oldest frame overwritten by the newest, so its memory is fixed when it
// is made. A copy of the frames is taken at any time. The frames held are
// always consecutive in the stream: where sample messages went missing on
// the way the ring starts again, with the first whole frame after the gap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge/sequence_tracker.h"
#include "link/link.h"
#include "runtime/mutex.h"
#include "stream_sink.h"

namespace tarvo::python {

class LatestRing final : public StreamSink {
 public:
  // frame: values per frame, at least 1; frames: the most frames held, at
  // least 1; rate: frames per second.
  LatestRing(std::size_t frame, std::size_t frames, double rate);

  void receive(const int32_t* values, std::size_t count, const LinkStreamMark& mark,
               int64_t arrival_ns) override;

  // Waits up to timeout until at least frames whole frames are held (at
  // most the ring's size), the link is lost or the stream ended; true when
  // one of them holds.
  bool wait(std::size_t frames, std::chrono::milliseconds timeout);
  // The latest frames whole frames held (fewer when fewer are).
  Frames copy(std::size_t frames) const;
  std::size_t frames() const { return frames_; }

 private:
  // Whole frames held now.
  std::size_t held() const TARVO_REQUIRES(lock_);
  void store(const int32_t* values, std::size_t count) TARVO_REQUIRES(lock_);

  const std::size_t frame_;
  const std::size_t frames_;
  const double values_per_second_;
  // One frame more than is handed out: the frame coming in never
  // overwrites one that is.
  std::vector<int32_t> ring_ TARVO_GUARDED_BY(lock_);
  std::size_t head_ TARVO_GUARDED_BY(lock_) = 0;  // where the next value goes, in values
  // Values stored since the ring last started (capped at its size), the
  // frame coming in included.
  std::size_t stored_ TARVO_GUARDED_BY(lock_) = 0;
  // Place in the frame of the stream's next value; while skipping, values go
  // unstored up to the next frame boundary.
  std::size_t phase_ TARVO_GUARDED_BY(lock_) = 0;
  bool skipping_ TARVO_GUARDED_BY(lock_) = false;
  bridge::SequenceTracker places_ TARVO_GUARDED_BY(lock_);
  uint64_t place_ TARVO_GUARDED_BY(lock_) = 0;  // values of the stream so far, missing ones counted
  ArrivalMarks arrivals_ TARVO_GUARDED_BY(lock_);
};

}  // namespace tarvo::python
