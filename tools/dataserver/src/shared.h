// What every part of the data server shares: its log, the counters that
// every connection's thread adds to and stats() reads, the switch that
// starts and stops recording for all, where the recordings go, and the
// signal that stops the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform.h"

namespace tarvo::recording {
class WriterThread;
}  // namespace tarvo::recording

namespace tarvo::dataserver {

using Clock = std::chrono::steady_clock;

// The server's messages, one line each; a null file keeps it quiet.
class Log {
 public:
  explicit Log(FILE* file) : file_(file) {}
  void say(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
    if (!file_) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(file_, "tarvo-dataserver: %s\n", line);
    std::fflush(file_);
  }

 private:
  FILE* file_;
};

struct Counters {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> values{0};            // PutData values taken
  std::atomic<uint64_t> refusedValues{0};     // PutData values refused
  std::atomic<uint64_t> unrecordedValues{0};  // taken while recording was stopped
  std::atomic<uint64_t> badFrames{0};
  // Since the last line per second.
  std::atomic<uint64_t> valuesThisSecond{0};
  std::atomic<uint64_t> refusedThisSecond{0};
  // Held by the input buffers of all connections.
  std::atomic<size_t> bufferedBytes{0};

  void count_taken(uint64_t n) {
    values.fetch_add(n);
    valuesThisSecond.fetch_add(n);
  }
  void count_refused(uint64_t n) {
    refusedValues.fetch_add(n);
    refusedThisSecond.fetch_add(n);
  }
};

// Whether to record, and how often that was changed: a client's thread
// follows when its own count differs.
struct RecordingSwitch {
  std::atomic<bool> on{true};
  std::atomic<uint64_t> changes{0};
};

// Where recordings go and how much of them may wait for the disk: each
// recording backlogSeconds of its stream (from its channels' sampling
// frequencies), at least minQueuedBytesPerRecording, and all recordings
// together at most maxQueuedBytes. Blocks are begun within these; the rest
// of a block begun goes on past them up to the hard ceiling (hard_ceiling()).
struct RecordingPlace {
  recording::WriterThread* thread = nullptr;  // runs every HDF5 call
  std::string dir;
  size_t minQueuedBytesPerRecording = 0;
  size_t maxQueuedBytes = 0;  // all recordings together
  double backlogSeconds = 2;
  bool compress = false;  // the recordings' values

  // The most all recordings may hold, with blocks of several recordings
  // under way at once: an eighth above the bound a block is begun within.
  size_t hard_ceiling() const { return maxQueuedBytes + maxQueuedBytes / 8; }
};

// What one connection may hold.
struct ConnectionLimits {
  // Longest a frame may take from its first byte, in ms.
  int frameTimeoutMs = 3000;
  // Most bytes all connections' input buffers hold together.
  size_t maxBufferedBytes = 0;
};

struct Shared {
  explicit Shared(FILE* file) : log(file) {}
  Log log;
  Counters counters;
  RecordingSwitch recording;
  RecordingPlace place;
  ConnectionLimits limits;
  platform::StopSignal stop;
  std::string sensorsPath;  // the sensor table's file; "": none
};

}  // namespace tarvo::dataserver
