#include "bridge/sample_queue.h"

void SampleQueue::Append(const int32_t* values_, size_t count) {
  if (count == 0) return;
  std::lock_guard guard(lock);
  values.insert(values.end(), values_, values_ + count);
}

void SampleQueue::Clear() {
  std::lock_guard guard(lock);
  values.clear();
}

void SampleQueue::TakeFrames(std::vector<int32_t>& out, size_t frameSize) {
  out.clear();
  std::lock_guard guard(lock);
  values.swap(out);
  if (frameSize <= 1) return;
  // The partial frame at the end is at most frameSize - 1 values; it goes
  // back into the (empty) queue so the next take starts on a frame boundary.
  const size_t whole = out.size() - out.size() % frameSize;
  values.assign(out.begin() + static_cast<std::ptrdiff_t>(whole), out.end());
  out.resize(whole);
}

size_t SampleQueue::Size() const {
  std::lock_guard guard(lock);
  return values.size();
}
