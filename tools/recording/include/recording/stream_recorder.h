// A device's sample stream recorded straight into a recording: the values
// as the link delivers them (interleaved by frame, one value per enabled
// channel in ascending channel index), split into the chosen channels,
// scaled to their unit and handed to the recording's writer in batches of
// whole frames, each batch one block with the stream time at its end.
//
// Sample messages left out by the device's sequence numbers are counted
// and skipped in the stream's position, so that the values after them stay
// on their channels and their block time shows the gap: every missing
// message is taken to carry as many values as the last whole one received,
// which is how the device packs its stream. A frame that lost values to the
// gap is dropped whole. A message behind the highest sequence number seen
// (a late copy over another channel) is left out: its place has passed.
// The rule is the window's (bridge/sequence_tracker.h). When the writer has more queued than the
// bound, a batch is dropped whole and counted, rather than let memory grow with a slow disk.
//
// Socket-free: the caller feeds it from the link's sample callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/sequence_tracker.h"
#include "recording/recording.h"
#include "recording/recording_writer.h"

namespace tarvo::recording {

// One channel to record: where its value sits in a frame, the factor from
// the device's value to the channel's unit, and what the file says of it.
struct RecordedChannel {
  int32_t channel = 0;    // the channel index, the dataset's "channel"
  uint32_t position = 0;  // of its value within a frame
  float scale = 1;        // unit per device value (mV per count)
  ChannelInfo info;
};

// What has come so far; read from any thread.
struct StreamTally {
  uint64_t frames = 0;           // whole frames handed to the writer
  uint64_t values = 0;           // values recorded: frames times channels
  uint64_t gaps = 0;             // places where sample messages were left out
  uint64_t missedValues = 0;     // values of the stream in those messages
  uint64_t discardedValues = 0;  // values received of frames that a gap cut into
  uint64_t droppedFrames = 0;    // frames dropped because the writer was behind
};

class StreamRecorder {
 public:
  // frameValues: values per frame (the device's enabled channels).
  // rate: frames per second. startTime: stream time of frame 0, seconds.
  // maxQueuedBytes: most bytes the writer may hold before batches are
  // dropped.
  StreamRecorder(RecordingWriter& writer, std::vector<RecordedChannel> channels,
                 uint32_t frameValues, double rate, double startTime, size_t maxQueuedBytes);
  // Hands over what is collected. What was posted keeps what it needs and
  // runs on the writer's thread, also after this recorder has gone.
  ~StreamRecorder();
  StreamRecorder(const StreamRecorder&) = delete;
  StreamRecorder& operator=(const StreamRecorder&) = delete;

  // One sample message's values with its sequence number. A message the
  // link hands over in several pieces repeats its sequence number.
  void take(const int32_t* values, size_t count, uint32_t sequence);
  // Hands over the frames collected; later takes are ignored.
  void finish();

  StreamTally tally() const;
  // Frames per batch: a chunk of values, or a tenth of a second of the
  // stream if that is less.
  size_t batch_frames() const { return batchFrames_; }

 private:
  struct Batch {
    std::vector<float> values;  // channel i's at [i * seriesStride_, ...)
    size_t frames = 0;
    uint64_t firstFrame = 0;  // of the stream
  };
  // Adds n whole frames that start at frame (values stride apart).
  void add_frames(const int32_t* frame, size_t n);
  void post_batch();
  std::unique_ptr<Batch> fresh_batch(uint64_t firstFrame);
  void skip(uint64_t values);

  RecordingWriter& writer_;
  const std::shared_ptr<const std::vector<RecordedChannel>> channels_;
  const uint32_t frameValues_;
  const double rate_;
  const double startTime_;
  const size_t maxQueuedBytes_;
  const size_t batchFrames_;
  const size_t seriesStride_;  // floats from one channel's series in a batch to the next's
  std::vector<float> scales_;  // of each channel, side by side for four at a time
  // Whether channels i to i + 3 sit side by side in a frame, and so are
  // split out four at a time.
  std::vector<bool> fourFrom_;

  std::mutex lock_;  // take() on the link's thread against finish()
  bool finished_ = false;
  bridge::SequenceTracker sequence_;  // where each piece belongs in the stream
  uint64_t position_ = 0;             // value index in the stream, missed ones counted
  bool frameBroken_ = false;          // the frame at position_ lost values to a gap
  std::vector<int32_t> partial_;      // the values of the frame at position_ so far
  std::unique_ptr<Batch> batch_;
  // Batches the writer has done with, for reuse: their memory stays mapped.
  std::shared_ptr<std::vector<std::unique_ptr<Batch>>> spare_;
  std::shared_ptr<std::mutex> spareLock_;

  std::atomic<uint64_t> frames_{0}, gaps_{0}, missedValues_{0}, discardedValues_{0},
      droppedFrames_{0};
};

}  // namespace tarvo::recording
