// The pusher: takes whole frames of the sample queue, cuts them into pieces
// and hands each piece to the data server's control, a PutData per enabled
// channel, stamped and moved on by the stream clock it is given. It keeps
// only its working storage; the table and the clock are the caller's. Not
// thread-safe: one pusher per thread that makes the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge/sample_queue.h"
#include "bridge/server_table.h"
#include "bridge/stream_clock.h"
#include "bridge/velk_server_ctrl.h"

namespace tarvo::bridge {

class SamplePusher {
 public:
  // Most values handed to PushSamples at once.
  static constexpr size_t kMaxPieceValues = 960000;

  // Values in the largest piece of table's stream: the largest multiple of
  // the frame size that is at most kMaxPieceValues (kMaxPieceValues when
  // there are no frames).
  static size_t PieceLimit(const ServerChannelTable& table);

  // One pump run: takes every whole frame queued (a partial frame stays in
  // the queue for the next run) and, when deliver, pushes it across its gaps
  // in pieces of at most PieceLimit() values, in order; otherwise the values
  // are dropped and the clock stays. Returns the number of values taken.
  size_t Pump(SampleQueue& queue, bool deliver, const ServerChannelTable& table,
              uint32_t channelCount, StreamClock& clock, CVelkServerCtrl* control);

  // Pushes count values (whole frames) in pieces of at most PieceLimit()
  // values, in order: what Pump does with what it took between two gaps.
  void PushPieces(const int32_t* values, size_t count, const ServerChannelTable& table,
                  uint32_t channelCount, StreamClock& clock, CVelkServerCtrl* control);
  // As PushPieces, with the stream's missing frames skipped in the clock at
  // their places (gaps as the sample queue gives them), so that the block
  // after a gap starts where the stream's time is.
  void PushAcrossGaps(const int32_t* values, size_t count, const std::vector<SampleGap>& gaps,
                      const ServerChannelTable& table, uint32_t channelCount, StreamClock& clock,
                      CVelkServerCtrl* control);

  // Hands count interleaved values (whole frames; a partial frame at the end
  // is ignored) to the enabled channels among the first channelCount, in
  // ascending channel index, and advances the clock by the frames given.
  // With no channel enabled or no sampling rate the block is dropped and the
  // clock stays. Without a control only the clock moves; a PutData that does
  // not return 0 ends the block for the channels after it. The calls go to
  // the control in batches (PutDataBlock).
  void PushSamples(const int32_t* values, size_t count, const ServerChannelTable& table,
                   uint32_t channelCount, StreamClock& clock, CVelkServerCtrl* control);

 private:
  std::vector<int32_t> taken;  // the pump's side of the queue exchange
  std::vector<SampleGap> takenGaps;
  std::vector<float> buffer;       // a batch's values, converted, channel by channel
  std::vector<PutDataCall> calls;  // a batch's PutData, one per enabled channel
};

// Describes the channels of moduleCount modules of serialNumber's device to
// the server (the table's entries, DescribeChannel), each enabled one primed
// with a value 0.0 at the clock's time, then restarts the clock from the
// server's (SyncServerClock). False, calling nothing, without a control.
bool RegisterServerChannels(CVelkServerCtrl* control, const ServerChannelTable& table,
                            uint32_t moduleCount, uint32_t serialNumber, StreamClock& clock);
// Restarts clock from the server's time (StreamClock::Sync).
void SyncServerClock(CVelkServerCtrl& control, StreamClock& clock);

}  // namespace tarvo::bridge
