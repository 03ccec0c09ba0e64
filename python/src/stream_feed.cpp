// The stream feed: the queue in whole frames between the I/O thread and the
// reader, and the sink interface's shared parts. The stamp, sequence and
// arrival marks are kept under the same lock as the append, so a take
// reports the stamp of the last values it holds and the arrival of its first.
#include "stream_feed.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tarvo::python {

int64_t host_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int32_t StreamSink::on_samples(LinkSession*, void* user, const int32_t* values, int32_t count,
                               const LinkStreamMark* mark) {
  static_cast<StreamSink*>(user)->receive(values, static_cast<std::size_t>(std::max(count, 0)),
                                          *mark, host_clock_ns());
  return 0;
}

void ArrivalMarks::add(uint64_t place, int64_t arrival_ns) {
  if (marks_.size() >= kMost) marks_.pop_front();
  marks_.push_back({place, arrival_ns});
}

int64_t ArrivalMarks::arrival(uint64_t place, double values_per_second) const {
  if (marks_.empty()) return 0;
  const auto after = std::upper_bound(marks_.begin(), marks_.end(), place,
                                      [](uint64_t p, const Mark& m) { return p < m.place; });
  if (after != marks_.begin()) return std::prev(after)->ns;
  // Older than every mark kept: timed back from the oldest at the rate.
  const double back = static_cast<double>(marks_.front().place - place) / values_per_second;
  return marks_.front().ns - static_cast<int64_t>(back * 1e9);
}

void ArrivalMarks::forget_before(uint64_t from) {
  // The mark of the message that holds from stays.
  while (marks_.size() > 1 && marks_[1].place <= from) marks_.pop_front();
}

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
      if (start_ns_ == 0 && count > 0) start_ns_ = arrival_ns;
      place_ += count;
    }
    queue_.Append(values, count, mark.sequence);
    stamp_ = mark.stamp;
    sequence_ = mark.sequence;
    wake = ready();
  }
  if (wake) signal_.notify_one();
}

void StreamFeed::lose(int32_t reason) {
  {
    rt::MutexLock guard(lock_);
    if (lost_ == LINK_LOST_NONE) lost_ = reason;
  }
  signal_.notify_all();
}

void StreamFeed::end() {
  {
    rt::MutexLock guard(lock_);
    ended_ = true;
  }
  signal_.notify_all();
}

bool StreamFeed::ready() const {
  return queue_.Size() >= batch_ || lost_ != LINK_LOST_NONE || ended_;
}

bool StreamFeed::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  rt::MutexLock guard(lock_);
  while (!ready()) {
    if (lock_.wait_until(signal_, deadline) == std::cv_status::timeout) return ready();
  }
  return true;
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
  out.start_ns = start_ns_;
  out.stamp = stamp_;
  out.sequence = sequence_;
  out.lost = lost_;
  out.ended = ended_;
  return out;
}

}  // namespace tarvo::python
