// The writer thread and the recordings it writes. Every HDF5 call of a
// program (the data server, tarvo-cli record) runs on that one thread: the library serialises all
// its calls behind one lock anyway, and threads taking turns at it spend their time handing it over
// (measured: eight writer threads recorded a third of what one does). Each recording keeps its own
// count of the bytes queued for it, so the server can refuse what one recording cannot queue while
// the others and every connection go on.
//
// The queues are not bounded here: the caller decides what it admits from
// queued_bytes() (the server answers what it cannot queue with a refusal).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recording/recording.h"
#include "runtime/mutex.h"

namespace tarvo::recording {

class RecordingWriter;

// The one thread. Runs the jobs of all recordings in the order posted,
// flushes each recording that was written to about twice a second, and puts
// a recording whose structure a job changed back in SWMR mode
// (Recording::share()) once no job of it waits.
class WriterThread {
 public:
  WriterThread();
  // Runs everything still queued (closing the recordings that were
  // finished), then ends the thread.
  ~WriterThread();
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Waits until everything posted so far has run.
  void drain();
  // Bytes queued for all recordings.
  size_t queued_bytes() const { return queued_.load(std::memory_order_acquire); }

 private:
  friend class RecordingWriter;
  struct Queued {
    RecordingWriter* target;
    std::function<void()> work;
    size_t bytes;
  };
  void post(RecordingWriter* target, std::function<void()> work, size_t bytes)
      TARVO_EXCLUDES(lock_);
  void wait_below(const RecordingWriter* target, size_t bytes) TARVO_EXCLUDES(lock_);
  void loop() TARVO_EXCLUDES(lock_);
  void flush_due(bool all);

  std::atomic<size_t> queued_{0};
  mutable tarvo::rt::Mutex lock_;
  std::condition_variable changed_;
  std::deque<Queued> jobs_ TARVO_GUARDED_BY(lock_);
  bool ending_ TARVO_GUARDED_BY(lock_) = false;
  bool waiting_ TARVO_GUARDED_BY(lock_) = false;  // the thread sleeps on changed_
  int waiters_ TARVO_GUARDED_BY(lock_) = 0;       // callers in wait_below
  // The writer thread's own: the recordings open now, to flush.
  std::vector<RecordingWriter*> open_;
  std::thread thread_;
};

// One recording as its connection sees it: what it queues for the writer
// thread, what is still queued, and whether the file has failed.
class RecordingWriter {
 public:
  using Job = std::function<void(Recording&)>;

  // Makes the recording dir/base*.h5 on the writer thread and waits for
  // it. nullptr when the file cannot be made, with the reason in *error.
  // writtenBy names the program in the file.
  static std::unique_ptr<RecordingWriter> open(WriterThread& thread, const std::string& dir,
                                               const std::string& base, std::string* error,
                                               const std::string& writtenBy = "tarvo",
                                               const RecordingOptions& options = {});
  // The same for the file at path, which must not exist yet.
  static std::unique_ptr<RecordingWriter> open_file(WriterThread& thread, const std::string& path,
                                                    std::string* error,
                                                    const std::string& writtenBy = "tarvo",
                                                    const RecordingOptions& options = {});
  // Finishes (if not yet) and waits until the recording is closed.
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  const std::string& path() const { return path_; }
  // Whether a write has failed (the file then takes nothing more), and why.
  // Until finish(), and again once finished() (closing included).
  bool failed() const { return finished() ? !finalFailure_.empty() : recording_->failed(); }
  const std::string& failure() const { return finished() ? finalFailure_ : recording_->failure(); }

  // Queues job behind everything posted before; bytes is what it holds,
  // counted in queued_bytes() until it has run.
  void post(Job job, size_t bytes = 0);
  // Bytes held by this recording's jobs not yet run.
  size_t queued_bytes() const { return queued_.load(std::memory_order_acquire); }
  // Waits until at most bytes are queued for this recording.
  void wait_below(size_t bytes) { thread_.wait_below(this, bytes); }
  // Closes the recording once everything queued for it has run; does not
  // wait.
  void finish();
  // True once the recording is closed (after finish()).
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Values the closed file holds, all channels together; valid once
  // finished().
  uint64_t values_stored() const { return stored_.load(std::memory_order_acquire); }

 private:
  friend class WriterThread;
  explicit RecordingWriter(WriterThread& thread) : thread_(thread) {}
  // Runs make on the writer thread to make the recording, and waits.
  static std::unique_ptr<RecordingWriter> open_with(
      WriterThread& thread, const std::function<std::unique_ptr<Recording>()>& make);

  WriterThread& thread_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> finished_{false};
  std::atomic<uint64_t> stored_{0};
  std::string finalFailure_;  // set before finished_
  bool finishing_ = false;
  // Made and closed on the writer thread.
  std::unique_ptr<Recording> recording_;
  std::string path_;
  // The writer thread's own.
  bool written_ = false;  // since the last flush
  std::chrono::steady_clock::time_point lastFlush_{};
};

}  // namespace tarvo::recording
