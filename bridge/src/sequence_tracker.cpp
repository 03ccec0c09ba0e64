// The sequence tracker. Its rule for what is ahead and what is late is the
// link's own for its gap count, so the gaps it finds are the ones the
// stream's health reports.
#include "bridge/sequence_tracker.h"

namespace tarvo::bridge {

namespace {

// A jump forward of this much or more is a late message, not a gap.
constexpr uint32_t kLateJump = 0x80000000u;

}  // namespace

SequenceTracker::Step SequenceTracker::Next(uint32_t sequence, size_t count) {
  if (!started) {
    started = true;
    highest = current = sequence;
    currentNext = true;
    highestValues = count;
    return {};
  }
  if (sequence == current) {
    // Another piece of the same message: where the message goes, it goes.
    if (currentNext) highestValues += count;
    return {currentNext, 0, 0};
  }
  current = sequence;
  const uint32_t ahead = sequence - highest;
  if (ahead == 0 || ahead >= kLateJump) {
    currentNext = false;
    return {false, 0, 0};
  }
  // The message highest is whole now: a later number has begun.
  const uint32_t lost = ahead - 1;
  const Step step{true, uint64_t{lost} * highestValues, lost};
  highest = sequence;
  currentNext = true;
  highestValues = count;
  return step;
}

void SequenceTracker::Reset() { *this = SequenceTracker(); }

}  // namespace tarvo::bridge
