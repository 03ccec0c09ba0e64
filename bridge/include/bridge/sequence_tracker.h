// Where each piece of a sample stream belongs, from the sequence numbers the
// link hands over with it. The link drops a message that repeats the one
// before; everything else reaches its sample callback, in arrival order:
//
// - a message may come in several pieces, each with the same sequence number;
// - a forward jump means messages lost on the way (datagrams can be). Each
//   missing message is taken to have carried as many values as the last whole
//   message received, which is how the device packs its stream;
// - a message behind the highest number seen (a copy that came late over
//   another channel, or one overtaken) belongs to a place the stream has
//   passed: its values are not the stream's next ones. A jump of 2^31 or more
//   counts as such a late message, as the link's gap count takes it.
//
// Pure and not thread-safe: its owner calls it from the sample callback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo::bridge {

class SequenceTracker {
 public:
  struct Step {
    bool next = true;       // the piece's values follow the stream's last ones
    uint64_t missing = 0;   // values of the stream lost just before them
    uint32_t messages = 0;  // sample messages lost just before them
  };

  // One piece of count values from the message with this sequence number.
  Step Next(uint32_t sequence, size_t count);
  // A new stream: its first piece is taken as it comes.
  void Reset();

 private:
  bool started = false;
  uint32_t highest = 0;        // highest sequence number taken
  uint32_t current = 0;        // of the last piece
  bool currentNext = true;     // the last piece was the stream's next
  uint64_t highestValues = 0;  // values of message highest so far
};

}  // namespace tarvo::bridge
