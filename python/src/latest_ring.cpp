// The ring of the latest frames. Positions: head_ is where the next value
// goes; the whole frames held end phase_ values before it (the frame coming
// in) and reach back held() frames.
#include "latest_ring.h"

#include <algorithm>
#include <condition_variable>

namespace tarvo::python {

LatestRing::LatestRing(std::size_t frame, std::size_t frames, double rate)
    : frame_(std::max<std::size_t>(frame, 1)),
      frames_(std::max<std::size_t>(frames, 1)),
      values_per_second_(std::max(rate, 1.0) * static_cast<double>(frame_)),
      ring_((frames_ + 1) * frame_) {}

std::size_t LatestRing::held() const {
  const std::size_t whole = (stored_ - (skipping_ ? 0 : phase_)) / frame_;
  return std::min(whole, frames_);
}

void LatestRing::store(const int32_t* values, std::size_t count) {
  while (count > 0) {
    if (skipping_) {
      // The rest of a frame the gap cut into goes.
      const std::size_t n = std::min(count, (frame_ - phase_) % frame_);
      phase_ = (phase_ + n) % frame_;
      values += n;
      count -= n;
      if (phase_ != 0) return;
      skipping_ = false;
      continue;
    }
    const std::size_t n = std::min(count, ring_.size() - head_);
    std::copy_n(values, n, ring_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = (head_ + n) % ring_.size();
    stored_ = std::min(stored_ + n, ring_.size());
    phase_ = (phase_ + n) % frame_;
    values += n;
    count -= n;
  }
}

void LatestRing::receive(const int32_t* values, std::size_t count, const LinkStreamMark& mark,
                         int64_t arrival_ns) {
  bool wake = false;
  {
    rt::MutexLock guard(lock_);
    const bridge::SequenceTracker::Step step = places_.Next(mark.sequence, count);
    note(mark, step.next ? count : 0, arrival_ns);
    if (!step.next) return;  // a late message: its place has gone by
    if (step.missing > 0) {
      // Start again after the gap, at the next whole frame.
      place_ += step.missing;
      phase_ = static_cast<std::size_t>((phase_ + step.missing) % frame_);
      stored_ = 0;
      skipping_ = phase_ != 0;
      arrivals_.clear();
    }
    arrivals_.add(place_, arrival_ns);
    place_ += count;
    store(values, count);
    // Only the marks of frames still held are needed.
    const uint64_t oldest = place_ - phase_ - uint64_t{held()} * frame_;
    arrivals_.forget_before(oldest);
    wake = held() > 0;
  }
  if (wake) signal_.notify_all();
}

bool LatestRing::wait(std::size_t frames, std::chrono::milliseconds timeout) {
  frames = std::min(std::max<std::size_t>(frames, 1), frames_);
  return wait_for(timeout, [this, frames]() TARVO_REQUIRES(lock_) { return held() >= frames; });
}

Frames LatestRing::copy(std::size_t frames) const {
  Frames out;
  rt::MutexLock guard(lock_);
  const std::size_t n = std::min(frames, held());
  const std::size_t end = (head_ + ring_.size() - phase_) % ring_.size();
  const std::size_t begin = (end + ring_.size() - n * frame_) % ring_.size();
  out.values.resize(n * frame_);
  const std::size_t first = std::min(n * frame_, ring_.size() - begin);
  std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(begin), first, out.values.begin());
  std::copy_n(ring_.begin(), n * frame_ - first,
              out.values.begin() + static_cast<std::ptrdiff_t>(first));
  const uint64_t first_place = place_ - phase_ - uint64_t{n} * frame_;
  out.first_frame = first_place / frame_;
  if (n > 0) out.host_ns = arrivals_.arrival(first_place, values_per_second_);
  state(out);
  return out;
}

}  // namespace tarvo::python
