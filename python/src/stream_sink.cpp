// The sink interface's shared parts: the link's callback that stamps each
// block with the host's clock, the lost and ended reports, and the arrival
// marks.
#include "stream_sink.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>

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

void StreamSink::lose(int32_t reason) {
  {
    rt::MutexLock guard(lock_);
    if (lost_ == LINK_LOST_NONE) lost_ = reason;
  }
  signal_.notify_all();
}

void StreamSink::end() {
  {
    rt::MutexLock guard(lock_);
    ended_ = true;
  }
  signal_.notify_all();
}

void StreamSink::note(const LinkStreamMark& mark, std::size_t count, int64_t arrival_ns) {
  stamp_ = mark.stamp;
  sequence_ = mark.sequence;
  if (start_ns_ == 0 && count > 0) start_ns_ = arrival_ns;
}

void StreamSink::state(Frames& out) const {
  out.start_ns = start_ns_;
  out.stamp = stamp_;
  out.sequence = sequence_;
  out.lost = lost_;
  out.ended = ended_;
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

}  // namespace tarvo::python
