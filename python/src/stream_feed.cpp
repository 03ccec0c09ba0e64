// The stream feed: the queue in whole frames between the I/O thread and the
// reader. The stamp and sequence are kept under the same lock as the append,
// so a take reports the stamp of the last values it holds.
#include "stream_feed.h"

#include <algorithm>

namespace tarvo::python {

StreamFeed::StreamFeed(std::size_t frame, std::size_t capacity)
    : frame_(std::max<std::size_t>(frame, 1)), queue_(capacity) {
  queue_.Clear(frame_);
}

int32_t StreamFeed::on_samples(LinkSession*, void* user, const int32_t* values, int32_t count,
                               const LinkStreamMark* mark) {
  auto* self = static_cast<StreamFeed*>(user);
  bool wake = false;
  {
    rt::MutexLock guard(self->lock_);
    self->queue_.Append(values, static_cast<std::size_t>(std::max(count, 0)), mark->sequence);
    self->stamp_ = mark->stamp;
    self->sequence_ = mark->sequence;
    wake = self->ready();
  }
  if (wake) self->signal_.notify_one();
  return 0;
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
  return queue_.Size() >= frame_ || lost_ != LINK_LOST_NONE || ended_;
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
  rt::MutexLock guard(lock_);
  out.skipped = queue_.TakeRun(out.values);
  out.stamp = stamp_;
  out.sequence = sequence_;
  out.lost = lost_;
  out.ended = ended_;
  return out;
}

}  // namespace tarvo::python
