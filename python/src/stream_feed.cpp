// The stream feed: the queue in whole frames between the I/O thread and the
// reader. The stamp, sequence and arrival marks are kept under the same lock
// as the append, so a take reports the stamp of the last values it holds and
// the arrival of its first.
#include "stream_feed.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace tarvo::python {

std::vector<int32_t> BufferPool::get() {
  std::lock_guard guard(lock_);
  if (spare_.empty()) return {};
  std::vector<int32_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  buffer.clear();
  return buffer;
}

void BufferPool::give(std::vector<int32_t>&& buffer) {
  std::lock_guard guard(lock_);
  if (spare_.size() < kKept) spare_.push_back(std::move(buffer));
}

StreamFeed::StreamFeed(std::size_t frame, std::size_t capacity, std::size_t batch, double rate)
    : frame_(std::max<std::size_t>(frame, 1)),
      batch_(std::max(batch, frame_)),
      values_per_second_(std::max(rate, 1.0) * static_cast<double>(frame_)),
      queue_(capacity) {
  queue_.Clear(frame_);
}

void StreamFeed::receive(const int32_t* values, std::size_t count, const LinkStreamMark& mark,
                         int64_t arrival_ns) {
  bool wake = false;
  {
    rt::MutexLock guard(lock_);
    const bridge::SequenceTracker::Step step = places_.Next(mark.sequence, count);
    if (step.next) {
      place_ += step.missing;
      arrivals_.add(place_, arrival_ns);
      place_ += count;
    }
    queue_.Append(values, count, mark.sequence);
    note(mark, step.next ? count : 0, arrival_ns);
    wake = full();
  }
  if (wake) signal_.notify_one();
}

bool StreamFeed::full() const { return queue_.Size() >= batch_; }

bool StreamFeed::wait(std::chrono::milliseconds timeout) {
  return wait_for(timeout, [this]() TARVO_REQUIRES(lock_) { return full(); });
}

StreamFeed::Take StreamFeed::take() {
  Take out;
  // The queue keeps this buffer's storage for what comes next.
  out.values = pool_->get();
  rt::MutexLock guard(lock_);
  out.skipped = queue_.TakeRun(out.values);
  taken_ += out.skipped;
  out.first_frame = taken_;
  const uint64_t frames = out.values.size() / frame_;
  if (frames > 0) {
    out.host_ns = arrivals_.arrival(taken_ * frame_, values_per_second_);
    taken_ += frames;
    arrivals_.forget_before(taken_ * frame_);
  }
  state(out);
  return out;
}

}  // namespace tarvo::python
