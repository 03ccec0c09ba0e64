// The hand-over of sample values from the link's I/O thread to the window
// thread. The I/O thread appends every delivered block; the window thread
// takes everything queued in one exchange, so the lock is never held for
// longer than a copy of the incoming block or of one partial frame.
//
// The queue holds at most its capacity, counted in whole frames. Values that
// arrive while it is full are lost, and counted: the loss starts and ends on
// a frame boundary of the stream (a partial frame queued before it is given
// up with it), so every value that is queued stays at its channel's place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/mutex.h"

class SampleQueue {
 public:
  // 8 Mi values (32 MiB): 375 ms of the top rate (56 channels at 400 kHz),
  // 6 s of 56 channels at 25 kHz.
  static constexpr size_t kDefaultCapacity = size_t{8} << 20;

  explicit SampleQueue(size_t capacity = kDefaultCapacity);

  // Appends count values, in order, as far as the bound allows (I/O thread).
  void Append(const int32_t* values, size_t count);

  // Drops everything queued (window thread, at a stream start) and sets the
  // frame size, in values, that the bound keeps whole (0 counts as 1).
  void Clear(size_t frameSize = 1);

  // Exchanges the queued values with out, which is emptied first, so that out
  // holds every value queued so far and the queue keeps out's old storage.
  // With frameSize above 1, the values after the last whole frame of
  // frameSize values stay queued, at the front, for the next take; out then
  // holds whole frames only. A frameSize of 0 or 1 takes everything.
  void TakeFrames(std::vector<int32_t>& out, size_t frameSize);

  // Number of values queued now.
  size_t Size() const;
  // Most values the queue holds with the current frame size.
  size_t Capacity() const;
  // Values lost to the bound since the queue was made; never goes down.
  uint64_t Lost() const;

 private:
  const size_t capacity;
  mutable tarvo::rt::Mutex lock;
  std::vector<int32_t> values TARVO_GUARDED_BY(lock);
  size_t frame TARVO_GUARDED_BY(lock) = 1;
  // Position of the stream inside its frame, in values: appended or lost
  // since the last Clear, modulo frame.
  size_t phase TARVO_GUARDED_BY(lock) = 0;
  bool dropping TARVO_GUARDED_BY(lock) = false;  // inside a loss
  uint64_t lost TARVO_GUARDED_BY(lock) = 0;
};
