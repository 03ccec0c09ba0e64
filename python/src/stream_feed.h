// The hand-over of one stream's samples from the link's I/O thread to the
// Python thread that iterates it. The I/O thread appends every delivered
// block to a bounded queue kept in whole frames (a loss starts and ends on a
// frame boundary, so every value kept stays at its channel's place; sample
// messages lost on the way are skipped in the stream's place, see
// sample_queue.h); the reader waits, without the interpreter's lock, for a
// batch of frames (about 10 ms of the stream), the link's lost report or the
// end of the stream, and then takes the whole frames queued up to the next
// place where frames of the stream are missing. A partial frame stays queued
// for the next take.
//
// The values are copied once, from the link's message into the queue: a take
// swaps the queue's storage for an empty buffer of the feed's pool, and the
// taken storage goes back to the pool when whoever holds it is done (the
// numpy array of a block), so that the queue never grows a buffer afresh.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/sample_queue.h"
#include "bridge/sequence_tracker.h"
#include "link/link.h"
#include "runtime/mutex.h"
#include "stream_sink.h"

namespace tarvo::python {

// Spare value buffers of one stream, kept with their storage. Any thread.
class BufferPool {
 public:
  // An empty buffer, with the storage of one given back when there is one.
  std::vector<int32_t> get();
  // Keeps buffer's storage for a later get (at most kKept of them).
  void give(std::vector<int32_t>&& buffer);

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex lock_;
  std::vector<std::vector<int32_t>> spare_;  // guarded by lock_
};

class StreamFeed final : public StreamSink {
 public:
  // frame: values per frame (the enabled channels), at least 1. capacity:
  // most values held before the reader takes them. batch: values the reader
  // waits for (at least a frame). rate: frames per second, to time frames
  // whose arrival is no longer kept.
  StreamFeed(std::size_t frame, std::size_t capacity, std::size_t batch, double rate);

  void receive(const int32_t* values, std::size_t count, const LinkStreamMark& mark,
               int64_t arrival_ns) override;

  struct Take : Frames {
    uint64_t skipped = 0;  // frames of the stream missing just before the values
  };
  // Waits up to timeout until a batch is queued, the link is lost or the
  // stream ended; true when one of them holds.
  bool wait(std::chrono::milliseconds timeout);
  // The whole frames queued now up to the next gap, with the state of the
  // stream, in a buffer of pool().
  Take take();
  // Where the values of takes come from and go back to.
  const std::shared_ptr<BufferPool>& pool() const { return pool_; }
  // Values lost because the reader fell behind; never goes down.
  uint64_t dropped() const { return queue_.Lost(); }

 private:
  // A batch is queued.
  bool full() const TARVO_REQUIRES(lock_);

  const std::size_t frame_;
  const std::size_t batch_;
  const double values_per_second_;
  const std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
  bridge::SampleQueue queue_;
  // The stream's places, as the queue counts them (it has a tracker of its
  // own, given the same pieces).
  bridge::SequenceTracker places_ TARVO_GUARDED_BY(lock_);
  uint64_t place_ TARVO_GUARDED_BY(lock_) = 0;  // values of the stream so far, missing ones counted
  ArrivalMarks arrivals_ TARVO_GUARDED_BY(lock_);
  uint64_t taken_ TARVO_GUARDED_BY(lock_) = 0;  // frames of the stream before the next take
};

}  // namespace tarvo::python
