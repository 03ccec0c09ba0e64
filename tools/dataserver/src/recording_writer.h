// The server's writer thread. Every HDF5 call of the server runs on it, so
// that receiving and writing overlap and the library is only ever used from
// one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class RecordingWriter {
 public:
  // Bytes of values that may wait for the writer before post() waits too:
  // a disk slower than the clients slows the clients, it does not eat memory.
  static constexpr size_t kMaxQueuedBytes = size_t{256} << 20;

  RecordingWriter();
  // Runs everything still queued, then ends the thread.
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // Queues job behind everything posted before; bytes is what it holds.
  void post(std::function<void()> job, size_t bytes = 0);
  // Queues job and waits until it has run.
  void run(const std::function<void()>& job);

 private:
  struct Job {
    std::function<void()> work;
    size_t bytes;
  };
  void loop();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  size_t queuedBytes_ = 0;
  bool ending_ = false;
  std::thread thread_;
};
