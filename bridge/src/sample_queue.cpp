// The bounded sample queue. The queue's content always starts on a frame
// boundary (a take leaves only the partial frame at the end, moved to the
// front), so its size is the stream's phase inside the frame, modulo the frame.
#include "bridge/sample_queue.h"

#include <algorithm>

using tarvo::rt::MutexLock;

SampleQueue::SampleQueue(size_t capacity_) : capacity(std::max<size_t>(capacity_, 1)) {}

void SampleQueue::Append(const int32_t* values_, size_t count) {
  MutexLock guard(lock);
  // Whole frames only, and at least one.
  const size_t limit = std::max(capacity - capacity % frame, frame);
  while (count > 0) {
    if (dropping) {
      // A loss goes on to the end of the frame it is in, and past it while
      // there is no room: it resumes at a frame boundary only.
      if (phase == 0 && values.size() < limit) {
        dropping = false;
        continue;
      }
      const size_t n = std::min(count, frame - phase);
      lost += n;
      phase = (phase + n) % frame;
      values_ += n;
      count -= n;
      continue;
    }
    const size_t room = limit - std::min(limit, values.size());
    if (count <= room) {
      values.insert(values.end(), values_, values_ + count);
      phase = (phase + count) % frame;
      return;
    }
    // Fill up to the bound. The bound is whole frames and the queue's size
    // is the stream's phase, so this ends on a frame boundary (room is at
    // least the rest of the current frame): the loss starts on one.
    values.insert(values.end(), values_, values_ + room);
    phase = (phase + room) % frame;
    values_ += room;
    count -= room;
    dropping = true;
  }
}

void SampleQueue::Clear(size_t frameSize) {
  MutexLock guard(lock);
  values.clear();
  frame = std::max<size_t>(frameSize, 1);
  phase = 0;
  dropping = false;
}

void SampleQueue::TakeFrames(std::vector<int32_t>& out, size_t frameSize) {
  out.clear();
  MutexLock guard(lock);
  values.swap(out);
  if (frameSize <= 1) return;
  // The partial frame at the end is at most frameSize - 1 values; it goes
  // back into the (empty) queue so the next take starts on a frame boundary.
  const size_t whole = out.size() - out.size() % frameSize;
  values.assign(out.begin() + static_cast<std::ptrdiff_t>(whole), out.end());
  out.resize(whole);
}

size_t SampleQueue::Size() const {
  MutexLock guard(lock);
  return values.size();
}

size_t SampleQueue::Capacity() const {
  MutexLock guard(lock);
  return std::max(capacity - capacity % frame, frame);
}

uint64_t SampleQueue::Lost() const {
  MutexLock guard(lock);
  return lost;
}
