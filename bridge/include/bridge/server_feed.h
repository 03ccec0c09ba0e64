// What the window tells the data server, and how samples reach it: the
// channel table built from the device's settings, the stream clock, and the
// cutting of queued sample values into pieces of whole frames. Not
// thread-safe: the window keeps one for the channel table (its clock is not
// used), and the feed thread (feed_worker.h) one that holds the stream's
// only clock and makes the calls; the control, when there is one, belongs
// to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/sample_queue.h"
#include "bridge/velk_server_ctrl.h"
#include "settings/settings.h"

class ServerFeed {
 public:
  // Most values handed to PushSamples at once.
  static constexpr size_t kMaxPieceValues = 960000;
  // Device type field of a channel key (the conf.xml type code).
  static constexpr uint32_t kKeyDeviceType = 37;
  // Channel states of SetChannelState.
  static constexpr int32_t kChannelOn = 2;
  static constexpr int32_t kChannelOff = 9;
  // Last argument of SetChannelParams.
  static constexpr float kParamsConstant = 0.001f;

  // Filled by Rebuild at every accepted settings load.
  ServerChannelArray serverChannels;
  float sampleRate = 0.0f;           // Hz
  uint32_t enabledChannelCount = 0;  // values per frame of the stream
  // Stream time: nanoseconds kept in whole 100 ns steps, and the same in
  // seconds (always serverClock / 1e9, so the two never part).
  double serverTime = 0.0;
  int64_t serverClock = 0;
  // Counts the Rebuilds, so that a copy of the table can tell it is current.
  uint64_t generation = 0;

  // BuildServerChannels over this feed's table, rate and count.
  void Rebuild(const DeviceSettings& settings, uint32_t serialNumber);

  // Values in the largest piece: the largest multiple of the frame size
  // that is at most kMaxPieceValues (kMaxPieceValues when there are no frames).
  size_t PieceLimit() const;

  // One pump run: takes every whole frame queued (a partial frame stays in
  // the queue for the next run) and pushes it in pieces of at most
  // PieceLimit() values, in order. Without a session the values are dropped.
  // Returns the number of values taken.
  size_t Pump(SampleQueue& queue, bool sessionOpen, uint32_t channelCount, CVelkServerCtrl* control);

  // Pushes count values (whole frames) in pieces of at most PieceLimit()
  // values, in order: what Pump does with what it took.
  void PushPieces(const int32_t* values, size_t count, uint32_t channelCount,
                  CVelkServerCtrl* control);
  // As PushPieces, with the stream's missing frames skipped in the clock at
  // their places (gaps as the sample queue gives them), so that the block
  // after a gap starts where the stream's time is.
  void PushAcrossGaps(const int32_t* values, size_t count, const std::vector<SampleGap>& gaps,
                      uint32_t channelCount, CVelkServerCtrl* control);
  // Advances the stream clock by frames that never reached the server.
  void SkipFrames(uint64_t frames);

  // Hands count interleaved values (whole frames; a partial frame at the end
  // is ignored) to the enabled channels among the first channelCount, in
  // ascending channel index, and advances the stream clock by the frames
  // given. With no channel enabled or no sampling rate the block is dropped
  // and the clock stays. Without a control only the clock moves; a PutData
  // that does not return 0 ends the block for the channels after it. The
  // calls go to the control in batches (PutDataBlock).
  void PushSamples(const int32_t* values, size_t count, uint32_t channelCount,
                   CVelkServerCtrl* control);

  // Describes the channels of moduleCount modules to the server and
  // synchronises the clock. False, calling nothing, without a control.
  bool RegisterServerChannels(CVelkServerCtrl* control, uint32_t moduleCount,
                              uint32_t serialNumber);
  // One channel's description: parameters, key, device, state, and for an
  // enabled channel one priming value 0.0 at the current stream time.
  void RegisterServerChannel(CVelkServerCtrl& control, uint32_t channel, bool enabled,
                             std::string_view deviceName, std::string_view name,
                             std::string_view unit, float samplingFrequency, float level,
                             float resolution, uint32_t serialNumber);
  // Restarts the stream clock from the server's time, in whole seconds,
  // unless that lies before where the clock stands: block times never go
  // back. A failed call (a negative time) leaves the clock as it was.
  void SyncServerClock(CVelkServerCtrl& control);

  // "Tarvo 1234".
  static std::string DeviceName(uint32_t serialNumber);
  // The channel key: (type, serial) and (0, channel) as two 64-bit numbers in
  // lower-case hexadecimal, "4d200000025_500000000" for serial 1234, channel 5.
  static std::string ChannelKey(uint32_t serialNumber, uint32_t channel);

 private:
  std::vector<int32_t> taken;  // the pump's side of the queue exchange
  std::vector<SampleGap> takenGaps;
  std::vector<float> buffer;   // a piece's values, converted, channel by channel
  std::vector<PutDataCall> calls;  // a piece's PutData, one per enabled channel
};
