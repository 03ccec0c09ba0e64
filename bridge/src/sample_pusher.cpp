// The pusher's runs and the registration of a table's channels.
#include "bridge/sample_pusher.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/sample_queue.h"
#include "bridge/server_table.h"
#include "bridge/stream_clock.h"
#include "bridge/velk_server_ctrl.h"

using tarvo::settings::kChannelsPerModule;
using tarvo::settings::kMaxChannels;
using tarvo::settings::kMaxModules;
using tarvo::settings::ServerChannel;

namespace tarvo::bridge {

namespace {

// Exchange storage kept between pump runs, in values: a 10 ms run at 400 kHz
// on 56 channels brings 224000.
constexpr size_t kKeptCapacity = 1 << 20;
// Values converted for one batch of PutData calls: 256 KiB of floats, about
// what a local socket buffers.
constexpr size_t kBatchValues = size_t{1} << 16;

}  // namespace

size_t SamplePusher::PieceLimit(const ServerChannelTable& table) {
  if (table.enabledChannelCount == 0) return kMaxPieceValues;
  return kMaxPieceValues - kMaxPieceValues % table.enabledChannelCount;
}

size_t SamplePusher::Pump(SampleQueue& queue, bool deliver, const ServerChannelTable& table,
                          uint32_t channelCount, StreamClock& clock, CVelkServerCtrl* control) {
  queue.TakeFrames(taken, table.enabledChannelCount, &takenGaps);
  const size_t total = taken.size();
  if (deliver) PushAcrossGaps(taken.data(), total, takenGaps, table, channelCount, clock, control);
  // The storage goes back to the queue at the next exchange. After a backlog
  // (a slow server) it is far larger than a run needs: let it go, so that
  // memory follows the stream's rate again.
  if (taken.capacity() > kKeptCapacity && taken.capacity() / 4 > total)
    std::vector<int32_t>().swap(taken);
  else
    taken.clear();
  return total;
}

void SamplePusher::PushPieces(const int32_t* values, size_t count, const ServerChannelTable& table,
                              uint32_t channelCount, StreamClock& clock, CVelkServerCtrl* control) {
  const size_t limit = PieceLimit(table);
  for (size_t n = count; n > 0;) {
    const size_t k = std::min(n, limit);
    PushSamples(values, k, table, channelCount, clock, control);
    values += k;
    n -= k;
  }
}

void SamplePusher::PushAcrossGaps(const int32_t* values, size_t count,
                                  const std::vector<SampleGap>& gaps,
                                  const ServerChannelTable& table, uint32_t channelCount,
                                  StreamClock& clock, CVelkServerCtrl* control) {
  size_t done = 0;
  for (const SampleGap& gap : gaps) {
    const size_t at = std::clamp(gap.at, done, count);
    PushPieces(values + done, at - done, table, channelCount, clock, control);
    clock.Skip(gap.frames, table.sampleRate);
    done = at;
  }
  PushPieces(values + done, count - done, table, channelCount, clock, control);
}

void SamplePusher::PushSamples(const int32_t* values, size_t count, const ServerChannelTable& table,
                               uint32_t channelCount, StreamClock& clock,
                               CVelkServerCtrl* control) {
  // Without frames or a rate there is nothing to cut the block by, and
  // nothing to advance the clock by.
  if (table.enabledChannelCount == 0 || !(table.sampleRate > 0.0f)) return;
  const size_t stride = table.enabledChannelCount;
  const size_t n = count / stride;
  clock.Advance(n, table.sampleRate);
  const double t = clock.Seconds();
  if (!control) return;

  // The channels go to the server in batches of calls sent ahead, each
  // batch converted first into runs of its own: a batch of about the
  // socket's buffer costs hardly more waits than the whole block would, and
  // far less memory.
  const size_t perBatch = std::max<size_t>(1, kBatchValues / std::max<size_t>(n, 1));
  buffer.resize(std::min<size_t>(perBatch, stride) * n);
  calls.clear();
  size_t k = 0;
  const uint32_t channels = std::min(channelCount, kMaxChannels);
  for (uint32_t c = 0; c < channels && k < stride; ++c) {
    const ServerChannel& s = table.serverChannels[c];
    if (!s.enabled) continue;
    const float sensitivity = s.sensitivity;
    const int32_t* in = values + k;
    float* out = buffer.data() + calls.size() * n;
    for (size_t j = 0; j < n; ++j) out[j] = static_cast<float>(in[j * stride]) * sensitivity;
    calls.push_back({static_cast<int32_t>(c), t, static_cast<int32_t>(n), out});
    ++k;
    if (calls.size() == perBatch) {
      // A refused call ends the block: no later batch goes out.
      if (control->PutDataBlock(calls) != calls.size()) return;
      calls.clear();
    }
  }
  if (!calls.empty()) control->PutDataBlock(calls);
}

bool RegisterServerChannels(CVelkServerCtrl* control, const ServerChannelTable& table,
                            uint32_t moduleCount, uint32_t serialNumber, StreamClock& clock) {
  if (!control) return false;
  const uint32_t modules = std::min(moduleCount, kMaxModules);
  for (uint32_t c = 0; c < modules * kChannelsPerModule; ++c) {
    const ServerChannel& s = table.serverChannels[c];
    const ChannelDescription d = DescribeChannel(s, c, serialNumber, table.sampleRate);
    const auto channel = static_cast<int32_t>(c);
    control->SetChannelParams(channel, d.name, d.unit, d.samplingFrequency, d.level, d.resolution,
                              d.constant);
    control->SetChannelId(channel, d.key);
    control->SetChannelDevice(channel, d.device);
    control->SetChannelState(channel, d.state);
    if (s.enabled) {
      // Opens the channel's record at the time the clock stands at now.
      const float zero = 0.0f;
      control->PutData(channel, clock.Seconds(), 1, &zero);
    }
  }
  SyncServerClock(*control, clock);
  return true;
}

void SyncServerClock(CVelkServerCtrl& control, StreamClock& clock) {
  clock.Sync(control.GetServerTime());
}

}  // namespace tarvo::bridge
