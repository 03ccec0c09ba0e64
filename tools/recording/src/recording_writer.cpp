// The writer thread: its queue, the flush about every second, and each
// recording's creation and end, all on that thread.
#include "recording/recording_writer.h"

#include <hdf5.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

namespace tarvo::recording {

namespace {

using Clock = std::chrono::steady_clock;

// Each recording is flushed this often while values come, so that a crash
// (a SIGKILL) loses at most the values of about the last second: those of
// a fast channel since the last flush, those of a slow one also the
// quarter of a second they may wait for their chunk.
constexpr auto kFlushEvery = std::chrono::milliseconds(500);

}  // namespace

WriterThread::WriterThread() : thread_([this] { loop(); }) {}

WriterThread::~WriterThread() {
  {
    tarvo::rt::MutexLock hold(lock_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriterThread::post(RecordingWriter* target, std::function<void()> work, size_t bytes) {
  if (target) target->queued_.fetch_add(bytes, std::memory_order_acq_rel);
  queued_.fetch_add(bytes, std::memory_order_acq_rel);
  bool wake;
  {
    tarvo::rt::MutexLock hold(lock_);
    jobs_.push_back({target, std::move(work), bytes});
    wake = waiting_;
  }
  // The thread is told only when it sleeps: at full rate it finds the next
  // job without a wake-up.
  if (wake) changed_.notify_all();
}

void WriterThread::drain() {
  std::promise<void> done;
  post(
      nullptr, [&] { done.set_value(); }, 0);
  done.get_future().wait();
}

void WriterThread::wait_below(const RecordingWriter* target, size_t bytes) {
  tarvo::rt::MutexLock hold(lock_);
  ++waiters_;
  while (target->queued_bytes() > bytes && !jobs_.empty()) lock_.wait(changed_);
  --waiters_;
}

void WriterThread::flush_due(bool all) {
  auto now = Clock::now();
  for (RecordingWriter* w : open_) {
    if (!all && now - w->lastFlush_ < kFlushEvery) continue;
    bool holds = w->recording_->holds_values();
    if (!w->written_ && !holds) continue;
    w->recording_->flush();
    w->written_ = false;
    w->lastFlush_ = now;
  }
}

void WriterThread::loop() {
  // The library's own error printing would interleave with the server's
  // log; the server reports each failure once instead.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  auto nextFlush = Clock::now() + kFlushEvery;
  lock_.lock();
  for (;;) {
    if (jobs_.empty()) {
      if (ending_) break;
      if (Clock::now() >= nextFlush) {
        lock_.unlock();
        flush_due(true);
        nextFlush = Clock::now() + kFlushEvery;
        lock_.lock();
        continue;
      }
      waiting_ = true;
      lock_.wait_until(changed_, nextFlush);
      waiting_ = false;
      continue;
    }
    Queued job = std::move(jobs_.front());
    jobs_.pop_front();
    lock_.unlock();
    job.work();
    job.work = nullptr;  // what it held goes now, outside the lock
    if (job.target) {
      job.target->written_ = true;
      job.target->queued_.fetch_sub(job.bytes, std::memory_order_acq_rel);
    }
    queued_.fetch_sub(job.bytes, std::memory_order_acq_rel);
    if (Clock::now() >= nextFlush) {
      flush_due(false);
      nextFlush = Clock::now() + kFlushEvery / 4;
    }
    lock_.lock();
    // A recording whose structure changed is shared again once no job of
    // it waits: the changes of all its channels, which come one job each,
    // cost one reopening.
    if (job.target && job.target->recording_ && !job.target->recording_->readable_while_written() &&
        std::none_of(jobs_.begin(), jobs_.end(),
                     [&](const Queued& q) { return q.target == job.target; })) {
      lock_.unlock();
      job.target->recording_->share();
      lock_.lock();
    }
    if (waiters_ > 0) changed_.notify_all();
  }
  lock_.unlock();
}

std::unique_ptr<RecordingWriter> RecordingWriter::open_with(
    WriterThread& thread, const std::function<std::unique_ptr<Recording>()>& make) {
  std::unique_ptr<RecordingWriter> w(new RecordingWriter(thread));
  std::promise<void> made;
  RecordingWriter* raw = w.get();
  thread.post(
      nullptr,
      [&] {
        raw->recording_ = make();
        if (raw->recording_) {
          raw->path_ = raw->recording_->path();
          raw->lastFlush_ = Clock::now();
          thread.open_.push_back(raw);
        }
        made.set_value();
      },
      0);
  made.get_future().wait();
  if (!w->recording_) {
    w->finished_ = true;
    return nullptr;
  }
  return w;
}

std::unique_ptr<RecordingWriter> RecordingWriter::open(WriterThread& thread, const std::string& dir,
                                                       const std::string& base, std::string* error,
                                                       const std::string& writtenBy,
                                                       const RecordingOptions& options) {
  return open_with(thread, [&] { return Recording::create(dir, base, error, writtenBy, options); });
}

std::unique_ptr<RecordingWriter> RecordingWriter::open_file(WriterThread& thread,
                                                            const std::string& path,
                                                            std::string* error,
                                                            const std::string& writtenBy,
                                                            const RecordingOptions& options) {
  return open_with(
      thread, [&] { return Recording::create_file(path, error, nullptr, writtenBy, options); });
}

void RecordingWriter::post(Job job, size_t bytes) {
  thread_.post(
      this, [this, job = std::move(job)] { job(*recording_); }, bytes);
}

void RecordingWriter::finish() {
  if (finishing_) return;
  finishing_ = true;
  thread_.post(
      nullptr,
      [this] {
        auto& open = thread_.open_;
        open.erase(std::remove(open.begin(), open.end(), this), open.end());
        // Closes the file; its memory goes back to the system.
        recording_->close_flush();
        stored_.store(recording_->values_stored(), std::memory_order_release);
        if (recording_->failed()) finalFailure_ = recording_->failure();
        recording_.reset();
        finished_.store(true, std::memory_order_release);
      },
      0);
}

RecordingWriter::~RecordingWriter() {
  if (finished()) return;
  finish();
  thread_.drain();
}

}  // namespace tarvo::recording
