// The hand-over of sample values from the link's I/O thread to the feed
// thread. The I/O thread appends every delivered block; the feed thread
// takes everything queued in one exchange, so the lock is never held for
// longer than a copy of the incoming block or of one partial frame.
//
// The queue holds at most its capacity, counted in whole frames. Values that
// arrive while it is full are lost, and counted: the loss starts and ends on
// a frame boundary of the stream, so every value that is queued stays at its
// channel's place.
//
// Values the stream never brought (sample messages lost on the way, told by
// their sequence numbers, see sequence_tracker.h) are skipped in the stream's
// place: the frames they cut into are dropped whole, on both sides, so the
// values after them go on at their channels' places. Every frame of the
// stream that is not queued, for either reason, is marked where it was
// missing, so that whoever takes the values can keep the stream's time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge/sequence_tracker.h"
#include "runtime/mutex.h"

namespace tarvo::bridge {

// Frames of the stream missing at one place of the values taken.
struct SampleGap {
  size_t at = 0;        // values taken before the place, a frame boundary
  uint64_t frames = 0;  // frames missing there
  bool operator==(const SampleGap&) const = default;
};

class SampleQueue {
 public:
  // 8 Mi values (32 MiB): 375 ms of the top rate (56 channels at 400 kHz),
  // 6 s of 56 channels at 25 kHz. The bound until a stream sets its own.
  static constexpr size_t kDefaultCapacity = size_t{8} << 20;
  // A stream's bound holds this long of it: the longest a link request
  // waits, should whoever takes the values be held that long.
  static constexpr unsigned kBoundSeconds = 5;
  // The ceiling of a stream's bound: 5 s of the top rate, 56 channels at
  // 400 kHz, 112,000,000 values (448 MB). A conf.xml's rate above the top
  // one gets no more.
  static constexpr size_t kMaxCapacity = size_t{56} * 400000 * kBoundSeconds;

  explicit SampleQueue(size_t capacity = kDefaultCapacity);

  // The bound for a stream of rate frames a second (Hz) of valuesPerFrame
  // values: kBoundSeconds of it, at least one frame, at most kMaxCapacity;
  // kDefaultCapacity for a rate that is not a positive number.
  static size_t BoundFor(float rate, uint32_t valuesPerFrame);

  // Appends count values, in order, as far as the bound allows (I/O thread).
  void Append(const int32_t* values, size_t count);
  // Appends one piece of the sample message with this sequence number (I/O
  // thread). Messages missing before it are skipped in the stream's place,
  // with as many values each as the last whole message; a late message is
  // left out.
  void Append(const int32_t* values, size_t count, uint32_t sequence);

  // Drops everything queued (window thread, at a stream start) and sets the
  // frame size, in values, that the bound keeps whole (0 counts as 1), and
  // the bound, when one is given (0 counts as 1). The next sequence number
  // taken starts the stream.
  void Clear(size_t frameSize = 1, size_t capacity = 0);

  // Exchanges the queued values with out, which is emptied first, so that out
  // holds every value queued so far and the queue keeps out's old storage.
  // With frameSize above 1, the values after the last whole frame of
  // frameSize values stay queued, at the front, for the next take; out then
  // holds whole frames only. A frameSize of 0 or 1 takes everything. gaps,
  // when given, gets the places in out where frames were missing, in order
  // (the last may be at out's end).
  void TakeFrames(std::vector<int32_t>& out, size_t frameSize,
                  std::vector<SampleGap>* gaps = nullptr);
  // As TakeFrames with the frame size of the last Clear, but only the run of
  // frames up to the next place where frames were missing; returns the
  // frames missing just before out's first value.
  uint64_t TakeRun(std::vector<int32_t>& out);

  // Number of values queued now.
  size_t Size() const;
  // Most values the queue holds with the current frame size.
  size_t Capacity() const;
  // Values lost to the bound since the queue was made; never goes down.
  uint64_t Lost() const;
  // Values of the stream that never came since the queue was made; never
  // goes down.
  uint64_t Missing() const;
  // Values received and dropped with the frames that missing ones cut into,
  // since the queue was made; never goes down.
  uint64_t Cut() const;

 private:
  // Why the values of the frame the stream is in are not kept.
  enum class Drop : uint8_t { None, Full, Cut };

  void Store(const int32_t* values, size_t count) TARVO_REQUIRES(lock);
  // count values of the stream that never came, at its end.
  void Skip(uint64_t count) TARVO_REQUIRES(lock);
  // frames missing at the end of values.
  void Mark(uint64_t frames) TARVO_REQUIRES(lock);
  // Moves the first whole values into out (emptied) and the gaps after
  // them to their new places.
  void Move(std::vector<int32_t>& out, size_t whole) TARVO_REQUIRES(lock);

  mutable tarvo::rt::Mutex lock;
  size_t capacity TARVO_GUARDED_BY(lock);
  std::vector<int32_t> values TARVO_GUARDED_BY(lock);
  std::vector<SampleGap> gaps TARVO_GUARDED_BY(lock);  // in values, in order
  SequenceTracker sequences TARVO_GUARDED_BY(lock);
  size_t frame TARVO_GUARDED_BY(lock) = 1;
  // Position of the stream inside its frame, in values: appended, lost or
  // missing since the last Clear, modulo frame.
  size_t phase TARVO_GUARDED_BY(lock) = 0;
  Drop drop TARVO_GUARDED_BY(lock) = Drop::None;
  uint64_t lost TARVO_GUARDED_BY(lock) = 0;
  uint64_t missing TARVO_GUARDED_BY(lock) = 0;
  uint64_t cut TARVO_GUARDED_BY(lock) = 0;
};

}  // namespace tarvo::bridge
