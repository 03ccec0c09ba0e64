// The latest seconds of a stream, for scripts that poll (Device.latest): a
// background stream feeds a ring of whole frames on the link's I/O thread,
// the oldest frame overwritten by the newest, so its memory is fixed when it
// is made. A copy of the frames is taken at any time. The frames held are
// always consecutive in the stream: where sample messages went missing on
// the way the ring starts again, with the first whole frame after the gap.
#pragma once

#include <chrono>
#include <condition_variable>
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

  void lose(int32_t reason) override;
  void end() override;

  struct Copy {
    std::vector<int32_t> values;  // the latest whole frames, oldest first
    uint64_t first_frame = 0;     // the stream's frames before them, the missing ones counted
    int64_t host_ns = 0;          // arrival of the first frame (0 when there is none)
    int64_t start_ns = 0;         // arrival of the stream's first frame (0 before it)
    uint64_t stamp = 0;
    uint32_t sequence = 0;
    int32_t lost = LINK_LOST_NONE;
    bool ended = false;
  };
  // Waits up to timeout until at least frames whole frames are held (at
  // most the ring's size), the link is lost or the stream ended; true when
  // one of them holds.
  bool wait(std::size_t frames, std::chrono::milliseconds timeout);
  // The latest frames whole frames held (fewer when fewer are).
  Copy copy(std::size_t frames) const;
  std::size_t frames() const { return frames_; }

 protected:
  void receive(const int32_t* values, std::size_t count, const LinkStreamMark& mark,
               int64_t arrival_ns) override;

 private:
  // Whole frames held now.
  std::size_t held() const TARVO_REQUIRES(lock_);
  void store(const int32_t* values, std::size_t count) TARVO_REQUIRES(lock_);

  const std::size_t frame_;
  const std::size_t frames_;
  const double values_per_second_;
  mutable rt::Mutex lock_;
  std::condition_variable signal_;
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
  int64_t start_ns_ TARVO_GUARDED_BY(lock_) = 0;
  uint64_t stamp_ TARVO_GUARDED_BY(lock_) = 0;
  uint32_t sequence_ TARVO_GUARDED_BY(lock_) = 0;
  int32_t lost_ TARVO_GUARDED_BY(lock_) = LINK_LOST_NONE;
  bool ended_ TARVO_GUARDED_BY(lock_) = false;
};

}  // namespace tarvo::python
