#include "recording_writer.h"

#include <hdf5.h>

RecordingWriter::RecordingWriter() : thread_([this] { loop(); }) {}

RecordingWriter::~RecordingWriter() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void RecordingWriter::post(std::function<void()> job, size_t bytes) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return queuedBytes_ == 0 || queuedBytes_ + bytes <= kMaxQueuedBytes; });
  jobs_.push_back({std::move(job), bytes});
  queuedBytes_ += bytes;
  hold.unlock();
  changed_.notify_all();
}

void RecordingWriter::run(const std::function<void()>& job) {
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  post([&] {
    job();
    std::lock_guard<std::mutex> hold(doneLock);
    done = true;
    doneSignal.notify_all();
  });
  std::unique_lock<std::mutex> hold(doneLock);
  doneSignal.wait(hold, [&] { return done; });
}

void RecordingWriter::loop() {
  // The library's own error printing would interleave with the server's
  // log; each failure is reported once by the server instead.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [&] { return ending_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    hold.unlock();
    job.work();
    job.work = nullptr;  // what it held goes now, outside the lock
    hold.lock();
    queuedBytes_ -= job.bytes;
    changed_.notify_all();
  }
}
