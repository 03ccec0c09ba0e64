// A whole feed for a caller that does everything on one thread (tarvo-cli,
// the benches, tests that drive a control directly, and the window for its
// copy of the table): a channel table (it is one), its own stream clock and
// a pusher, put together. The feed thread uses the three parts on their own
// (feed_worker.h), with the stream's one clock; the window's ServerFeed is
// only its table, whose clock is never used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/sample_pusher.h"
#include "bridge/sample_queue.h"
#include "bridge/server_table.h"
#include "bridge/stream_clock.h"
#include "bridge/velk_server_ctrl.h"
#include "settings/settings.h"

namespace tarvo::bridge {

class ServerFeed : public ServerChannelTable {
 public:
  static constexpr size_t kMaxPieceValues = SamplePusher::kMaxPieceValues;
  static constexpr int32_t kChannelOn = kServerChannelOn;
  static constexpr int32_t kChannelOff = kServerChannelOff;
  static constexpr float kParamsConstant = kServerParamsConstant;

  // This feed's clock: the time of its next frame.
  StreamClock clock;
  // Counts the Rebuilds, so that a copy of the table can tell it is current.
  uint64_t generation = 0;

  // The table becomes ServerChannelTable::Of(settings, serialNumber).
  void Rebuild(const settings::DeviceSettings& settings, uint32_t serialNumber);

  // SamplePusher's, over this table and clock. Pump without a session
  // drops what it takes.
  size_t PieceLimit() const { return SamplePusher::PieceLimit(*this); }
  size_t Pump(SampleQueue& queue, bool sessionOpen, uint32_t channelCount,
              CVelkServerCtrl* control) {
    return pusher.Pump(queue, sessionOpen, *this, channelCount, clock, control);
  }
  void PushPieces(const int32_t* values, size_t count, uint32_t channelCount,
                  CVelkServerCtrl* control) {
    pusher.PushPieces(values, count, *this, channelCount, clock, control);
  }
  void PushAcrossGaps(const int32_t* values, size_t count, const std::vector<SampleGap>& gaps,
                      uint32_t channelCount, CVelkServerCtrl* control) {
    pusher.PushAcrossGaps(values, count, gaps, *this, channelCount, clock, control);
  }
  void PushSamples(const int32_t* values, size_t count, uint32_t channelCount,
                   CVelkServerCtrl* control) {
    pusher.PushSamples(values, count, *this, channelCount, clock, control);
  }

  // The free functions of sample_pusher.h over this table and clock.
  bool RegisterServerChannels(CVelkServerCtrl* control, uint32_t moduleCount,
                              uint32_t serialNumber) {
    return tarvo::bridge::RegisterServerChannels(control, *this, moduleCount, serialNumber, clock);
  }
  void SyncServerClock(CVelkServerCtrl& control) { tarvo::bridge::SyncServerClock(control, clock); }

  static std::string DeviceName(uint32_t serialNumber) { return ServerDeviceName(serialNumber); }
  static std::string ChannelKey(uint32_t serialNumber, uint32_t channel) {
    return ServerChannelKey(serialNumber, channel);
  }

 private:
  SamplePusher pusher;
};

}  // namespace tarvo::bridge
