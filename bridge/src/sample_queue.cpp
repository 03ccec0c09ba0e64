// The bounded sample queue. The queue's content always starts on a frame
// boundary (a take leaves only the partial frame at the end, moved to the
// front), and while the frame the stream is in is kept, the queue's size is
// the stream's phase inside the frame, modulo the frame; while it is dropped
// (no room, or cut by missing values) the queue ends on the boundary before it.
#include "bridge/sample_queue.h"

#include <algorithm>
#include <memory>

namespace tarvo::bridge {

using tarvo::rt::MutexLock;

namespace {

// The whole frames of frameSize values among count values (all of them for a
// frameSize of 0 or 1).
size_t WholeFrames(size_t count, size_t frameSize) {
  return frameSize <= 1 ? count : count - count % frameSize;
}

}  // namespace

SampleQueue::SampleQueue(size_t capacity_) : capacity(std::max<size_t>(capacity_, 1)) {}

size_t SampleQueue::BoundFor(float rate, uint32_t valuesPerFrame) {
  // No rate to size by (NaN fails the comparison too): the bound it had.
  if (!(rate > 0.0f)) return kDefaultCapacity;
  const double frame = std::max<uint32_t>(valuesPerFrame, 1);
  const double wanted = static_cast<double>(rate) * frame * kBoundSeconds;
  if (!(wanted < static_cast<double>(kMaxCapacity))) return kMaxCapacity;
  return std::max(static_cast<size_t>(wanted), static_cast<size_t>(frame));
}

void SampleQueue::Append(const int32_t* values_, size_t count) {
  MutexLock guard(lock);
  Store(values_, count);
}

void SampleQueue::Append(const int32_t* values_, size_t count, uint32_t sequence) {
  MutexLock guard(lock);
  const SequenceTracker::Step step = sequences.Next(sequence, count);
  if (!step.next) return;
  Skip(step.missing);
  Store(values_, count);
}

void SampleQueue::Store(const int32_t* values_, size_t count) {
  // Whole frames only, and at least one.
  const size_t limit = std::max(capacity - capacity % frame, frame);
  while (count > 0) {
    // A frame that starts is kept while there is room. The bound is whole
    // frames and the kept content ends where the stream is, so the room runs
    // out on a frame boundary: a loss starts on one.
    if (phase == 0) drop = Drop::None;
    if (drop == Drop::None) {
      const size_t n = std::min(count, limit - std::min(limit, values.size()));
      values.insert(values.end(), values_, values_ + n);
      phase = (phase + n) % frame;
      values_ += n;
      count -= n;
      if (count == 0) return;
      drop = Drop::Full;
    }
    // The rest of a dropped frame goes; the frame is then missing whole.
    const size_t n = std::min(count, frame - phase);
    (drop == Drop::Full ? lost : cut) += n;
    phase = (phase + n) % frame;
    values_ += n;
    count -= n;
    if (phase == 0) Mark(1);
  }
}

void SampleQueue::Skip(uint64_t count) {
  if (count == 0) return;
  missing += count;
  if (drop == Drop::None) {
    // The head of the frame the values are missing from goes.
    const size_t head = std::min(phase, values.size());
    values.resize(values.size() - head);
    cut += head;
  }
  const uint64_t position = phase + count;
  const uint64_t ended = position / frame;  // frames that end inside the gap
  phase = static_cast<size_t>(position % frame);
  if (ended > 0) {
    Mark(ended);
    // A frame that begins inside the gap has lost its head.
    drop = phase == 0 ? Drop::None : Drop::Cut;
  } else if (drop == Drop::None) {
    drop = Drop::Cut;
  }
}

void SampleQueue::Mark(uint64_t frames) {
  if (!gaps.empty() && gaps.back().at == values.size())
    gaps.back().frames += frames;
  else
    gaps.push_back({values.size(), frames});
}

void SampleQueue::Clear(size_t frameSize, size_t capacity_) {
  MutexLock guard(lock);
  if (capacity_ != 0) capacity = capacity_;
  values.clear();
  gaps.clear();
  sequences.Reset();
  frame = std::max<size_t>(frameSize, 1);
  phase = 0;
  drop = Drop::None;
}

void SampleQueue::Move(std::vector<int32_t>& out, size_t whole) {
  const size_t rest = values.size() - whole;
  if (rest <= whole) {
    // The usual take: everything but a partial frame. The queue keeps out's
    // storage and gets the rest back at its front.
    values.swap(out);
    values.assign(out.begin() + static_cast<std::ptrdiff_t>(whole), out.end());
    out.resize(whole);
  } else {
    out.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(whole));
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(whole));
  }
  for (SampleGap& gap : gaps) gap.at -= whole;
}

void SampleQueue::TakeFrames(std::vector<int32_t>& out, size_t frameSize,
                             std::vector<SampleGap>* gapsOut) {
  out.clear();
  if (gapsOut) gapsOut->clear();
  MutexLock guard(lock);
  const size_t whole = WholeFrames(values.size(), frameSize);
  const auto taken = std::find_if(gaps.begin(), gaps.end(),
                                  [whole](const SampleGap& gap) { return gap.at > whole; });
  if (gapsOut) gapsOut->assign(gaps.begin(), taken);
  gaps.erase(gaps.begin(), taken);
  Move(out, whole);
}

uint64_t SampleQueue::TakeRun(std::vector<int32_t>& out) {
  out.clear();
  MutexLock guard(lock);
  // Gaps at one place are one mark, so at most one lies at the front.
  uint64_t before = 0;
  if (!gaps.empty() && gaps.front().at == 0) {
    before = gaps.front().frames;
    gaps.erase(gaps.begin());
  }
  const size_t end = gaps.empty() ? values.size() : gaps.front().at;
  Move(out, WholeFrames(end, frame));
  return before;
}

size_t SampleQueue::Size() const {
  MutexLock guard(lock);
  return values.size();
}

size_t SampleQueue::Capacity() const {
  MutexLock guard(lock);
  return std::max(capacity - capacity % frame, frame);
}

uint64_t SampleQueue::Lost() const {
  MutexLock guard(lock);
  return lost;
}

uint64_t SampleQueue::Missing() const {
  MutexLock guard(lock);
  return missing;
}

uint64_t SampleQueue::Cut() const {
  MutexLock guard(lock);
  return cut;
}

}  // namespace tarvo::bridge
