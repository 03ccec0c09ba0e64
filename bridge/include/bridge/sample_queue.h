// The hand-over of sample values from the link's I/O thread to the window
// thread. The I/O thread appends every delivered block; the window thread
// takes everything queued in one exchange, so the lock is never held for
// longer than a copy of the incoming block or of one partial frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class SampleQueue {
 public:
  // Appends count values, in order (I/O thread).
  void Append(const int32_t* values, size_t count);

  // Drops everything queued (window thread, at a stream start).
  void Clear();

  // Exchanges the queued values with out, which is emptied first, so that out
  // holds every value queued so far and the queue keeps out's old storage.
  // With frameSize above 1, the values after the last whole frame of
  // frameSize values stay queued, at the front, for the next take; out then
  // holds whole frames only. A frameSize of 0 or 1 takes everything.
  void TakeFrames(std::vector<int32_t>& out, size_t frameSize);

  // Number of values queued now.
  size_t Size() const;

 private:
  mutable std::mutex lock;
  std::vector<int32_t> values;
};
