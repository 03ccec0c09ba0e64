// The stream recorder: frames cut from the link's pieces, gaps skipped in
// the stream's position, batches of whole frames handed to the writer.
#include "recording/stream_recorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

using tarvo::bridge::SequenceTracker;

namespace tarvo::recording {

namespace {

// A batch spans at most this much of the stream, so that a slow stream
// still reaches the writer about ten times a second.
constexpr double kBatchSeconds = 0.1;

// Floats between the end of one channel's series in a batch and the start
// of the next (one cache line). A batch of whole chunks is 128 KiB per
// channel, and series that far apart fall on the same cache sets: the
// stores of 56 channels would evict each other's lines, one block of the
// stream after another.
constexpr size_t kSeriesPad = 16;

size_t batch_frames_for(double rate) {
  double tenth = std::ceil(rate * kBatchSeconds);
  if (!(tenth >= 1)) return 1;
  return std::min(Recording::kChunkValues, static_cast<size_t>(tenth));
}

// Asks for the cache line past the values just stored in each of count
// series (outStride apart; written up to frames), for writing: the next
// block of the stream stores there. A batch is larger than the caches, so
// without it each series' next line comes from memory while the stores
// wait. The pad behind each series keeps that line inside the batch.
void prefetch_next(float* out, size_t outStride, size_t frames, size_t count) {
  for (size_t k = 0; k < count; ++k) __builtin_prefetch(out + k * outStride + frames + 16, 1);
}

// Four values of the machine's vector registers (16 bytes), in the
// compiler's portable vector types.
using FourInts = int32_t __attribute__((vector_size(16)));
using FourFloats = float __attribute__((vector_size(16)));

// The channels at in[0..3] of each frame (frames stride values apart) into
// their series out[k * outStride + j], scaled by scale[k]. Four frames at a
// time: the 4 x 4 block of values is turned so that each channel's four lie
// together, and goes as four stores. The arithmetic is the scalar loop's,
// value for value: one conversion to float and one multiplication.
void put_four_channels(const int32_t* in, size_t stride, size_t frames, const float* scale,
                       float* out, size_t outStride) {
  FourFloats factor;
  std::memcpy(&factor, scale, sizeof factor);
  size_t j = 0;
  for (; j + 4 <= frames; j += 4) {
    FourFloats row[4];
    for (size_t k = 0; k < 4; ++k) {
      FourInts v;
      std::memcpy(&v, in + (j + k) * stride, sizeof v);
      row[k] = __builtin_convertvector(v, FourFloats) * factor;
    }
    const FourFloats low01 = __builtin_shufflevector(row[0], row[1], 0, 4, 1, 5);
    const FourFloats high01 = __builtin_shufflevector(row[0], row[1], 2, 6, 3, 7);
    const FourFloats low23 = __builtin_shufflevector(row[2], row[3], 0, 4, 1, 5);
    const FourFloats high23 = __builtin_shufflevector(row[2], row[3], 2, 6, 3, 7);
    const FourFloats column[4] = {
        __builtin_shufflevector(low01, low23, 0, 1, 4, 5),
        __builtin_shufflevector(low01, low23, 2, 3, 6, 7),
        __builtin_shufflevector(high01, high23, 0, 1, 4, 5),
        __builtin_shufflevector(high01, high23, 2, 3, 6, 7),
    };
    for (size_t k = 0; k < 4; ++k)
      std::memcpy(out + k * outStride + j, &column[k], sizeof column[k]);
  }
  for (; j < frames; ++j)
    for (size_t k = 0; k < 4; ++k)
      out[k * outStride + j] = static_cast<float>(in[j * stride + k]) * scale[k];
  prefetch_next(out, outStride, frames, 4);
}

}  // namespace

StreamRecorder::StreamRecorder(RecordingWriter& writer, std::vector<RecordedChannel> channels,
                               uint32_t frameValues, double rate, double startTime,
                               size_t maxQueuedBytes)
    : writer_(writer),
      channels_(std::make_shared<const std::vector<RecordedChannel>>(std::move(channels))),
      frameValues_(std::max<uint32_t>(frameValues, 1)),
      rate_(rate),
      startTime_(startTime),
      maxQueuedBytes_(maxQueuedBytes),
      batchFrames_(batch_frames_for(rate)),
      seriesStride_(batchFrames_ + kSeriesPad),
      spare_(std::make_shared<std::vector<std::unique_ptr<Batch>>>()),
      spareLock_(std::make_shared<std::mutex>()) {
  partial_.reserve(frameValues_);
  const std::vector<RecordedChannel>& list = *channels_;
  scales_.resize(list.size());
  fourFrom_.assign(list.size(), false);
  for (size_t i = 0; i < list.size(); ++i) scales_[i] = list[i].scale;
  for (size_t i = 0; i + 4 <= list.size();) {
    const bool sideBySide = list[i + 3].position == list[i].position + 3 &&
                            list[i + 1].position == list[i].position + 1 &&
                            list[i + 2].position == list[i].position + 2;
    fourFrom_[i] = sideBySide;
    i += sideBySide ? 4 : 1;
  }
}

StreamRecorder::~StreamRecorder() { finish(); }

std::unique_ptr<StreamRecorder::Batch> StreamRecorder::fresh_batch(uint64_t firstFrame) {
  std::unique_ptr<Batch> b;
  {
    std::lock_guard hold(*spareLock_);
    if (!spare_->empty()) {
      b = std::move(spare_->back());
      spare_->pop_back();
    }
  }
  if (!b) {
    b = std::make_unique<Batch>();
    b->values.resize(channels_->size() * seriesStride_);
  }
  b->frames = 0;
  b->firstFrame = firstFrame;
  return b;
}

void StreamRecorder::post_batch() {
  if (!batch_ || batch_->frames == 0) return;
  std::unique_ptr<Batch> b = std::move(batch_);
  const size_t bytes = b->values.size() * sizeof(float);
  if (writer_.queued_bytes() + bytes > maxQueuedBytes_) {
    // The disk is behind: this batch goes, and the next one starts a block
    // of its own, whose time shows what is missing.
    droppedFrames_.fetch_add(b->frames, std::memory_order_relaxed);
    std::lock_guard hold(*spareLock_);
    spare_->push_back(std::move(b));
    return;
  }
  frames_.fetch_add(b->frames, std::memory_order_relaxed);
  // The block's time is the stream time at its end, as the window gives it.
  const double end = startTime_ + static_cast<double>(b->firstFrame + b->frames) / rate_;
  Batch* raw = b.release();
  writer_.post(
      [raw, end, stride = seriesStride_, channels = channels_, spare = spare_,
       spareLock = spareLock_](Recording& r) {
        std::unique_ptr<Batch> done(raw);
        const double row[2] = {0, end};
        for (size_t i = 0; i < channels->size(); ++i)
          r.append((*channels)[i].channel, (*channels)[i].info, done->values.data() + i * stride,
                   done->frames, row, 1);
        std::lock_guard hold(*spareLock);
        spare->push_back(std::move(done));
      },
      bytes);
}

void StreamRecorder::add_frames(const int32_t* frame, size_t n) {
  const size_t stride = frameValues_;
  while (n > 0) {
    if (!batch_) batch_ = fresh_batch(position_ / stride);
    const size_t take = std::min(n, batchFrames_ - batch_->frames);
    float* base = batch_->values.data() + batch_->frames;
    const std::vector<RecordedChannel>& list = *channels_;
    for (size_t i = 0; i < list.size();) {
      const int32_t* in = frame + list[i].position;
      float* out = base + i * seriesStride_;
      if (fourFrom_[i]) {
        put_four_channels(in, stride, take, &scales_[i], out, seriesStride_);
        i += 4;
        continue;
      }
      const float scale = scales_[i];
      for (size_t j = 0; j < take; ++j) out[j] = static_cast<float>(in[j * stride]) * scale;
      prefetch_next(out, seriesStride_, take, 1);
      ++i;
    }
    batch_->frames += take;
    position_ += take * stride;
    frame += take * stride;
    n -= take;
    if (batch_->frames == batchFrames_) post_batch();
  }
}

void StreamRecorder::skip(uint64_t values) {
  // Frames before the gap are whole and go as one block; what was gathered
  // of the frame at the gap goes, as that frame lost values.
  post_batch();
  if (!frameBroken_) discardedValues_.fetch_add(partial_.size(), std::memory_order_relaxed);
  partial_.clear();
  position_ += values;
  frameBroken_ = position_ % frameValues_ != 0;
}

void StreamRecorder::take(const int32_t* values, size_t count, uint32_t sequence) {
  std::lock_guard hold(lock_);
  if (finished_) return;
  const SequenceTracker::Step step = sequence_.Next(sequence, count);
  // A late copy over another channel, or a message overtaken: its place in
  // the stream has passed, and its values are not the next ones.
  if (!step.next) return;
  if (step.messages > 0) {
    gaps_.fetch_add(1, std::memory_order_relaxed);
    missedValues_.fetch_add(step.missing, std::memory_order_relaxed);
    skip(step.missing);
  }

  const size_t stride = frameValues_;
  while (count > 0) {
    const size_t inFrame = position_ % stride;
    if (inFrame == 0 && count >= stride) {
      const size_t n = count / stride;
      add_frames(values, n);
      values += n * stride;
      count -= n * stride;
      continue;
    }
    // The head or tail of a frame that spans pieces.
    const size_t n = std::min(count, stride - inFrame);
    if (frameBroken_)
      discardedValues_.fetch_add(n, std::memory_order_relaxed);
    else
      partial_.insert(partial_.end(), values, values + n);
    values += n;
    count -= n;
    position_ += n;
    if (position_ % stride != 0) continue;
    if (!frameBroken_) {
      position_ -= stride;  // add_frames counts the frame from its start
      add_frames(partial_.data(), 1);
    }
    frameBroken_ = false;
    partial_.clear();
  }
}

void StreamRecorder::finish() {
  std::lock_guard hold(lock_);
  if (finished_) return;
  finished_ = true;
  post_batch();
}

StreamTally StreamRecorder::tally() const {
  StreamTally t;
  t.frames = frames_.load(std::memory_order_relaxed);
  t.values = t.frames * channels_->size();
  t.gaps = gaps_.load(std::memory_order_relaxed);
  t.missedValues = missedValues_.load(std::memory_order_relaxed);
  t.discardedValues = discardedValues_.load(std::memory_order_relaxed);
  t.droppedFrames = droppedFrames_.load(std::memory_order_relaxed);
  return t;
}

}  // namespace tarvo::recording
