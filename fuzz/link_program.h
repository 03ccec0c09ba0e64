// The program a fuzz_link_session input spells, shared by the target and the
// seed writer. Each operation is one byte: the low three bits pick it, bit 3
// makes the messages of a stream start or stop fail to be queued. While a
// load, query or store waits for its answer, the operations that follow
// run inside the wait: feeds may answer it, any other operation (tried
// first, and refused as busy) lets its time run out, as does the end of
// the input.
//
//   FeedCommand, FeedSecond, FeedDatagram  u16 length, then that many bytes
//   StartStream, StopStream                nothing more
//   ArmLoad      u8 budget: the sink refuses once 16 * budget bytes have come
//   ArmQuery     u8 reply capacity (1 to 64)
//   Store        then, per call of the store source, u8 k: with bit 7 set a
//                FeedCommand chunk comes first (the device answering while
//                the file goes out); (k & 0x7F) * 4 bytes of file data
//                follow; no data ends the file
#pragma once

#include <cstdint>

namespace fuzzlink {

enum Op : uint8_t {
  FeedCommand,
  FeedSecond,
  FeedDatagram,
  StartStream,
  StopStream,
  ArmLoad,
  ArmQuery,
  Store
};
inline constexpr uint8_t kFailSends = 0x08;
inline constexpr uint8_t kStoreAnswer = 0x80;

// The ids that requests made while no stream runs get, so that the
// messages of an input can name them.
inline constexpr uint16_t kStreamId = 1;
inline constexpr uint16_t kFileId = 2;
inline constexpr uint16_t kQueryId = 3;

}  // namespace fuzzlink
