// The data-server feed: the channel table, the stream clock kept in step with
// the server, and the hand-over of sample pieces to the server's control.
#include "bridge/server_feed.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "bridge/sample_queue.h"
#include "bridge/velk_server_ctrl.h"

namespace {

// The clock's unit is 100 ns; serverClock counts nanoseconds in such steps.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kNanosecondsPerTick = 100;
// Latest server time, in seconds, whose nanoseconds fit serverClock.
constexpr double kLargestServerTime =
    static_cast<double>(INT64_MAX / (kTicksPerSecond * kNanosecondsPerTick));
// Full scale of a 32-bit sample value: level / 2^31 is the sensitivity.
constexpr float kFullScaleCounts = 2147483648.0f;
// Exchange storage kept between pump runs, in values: a 10 ms run at 400 kHz
// on 56 channels brings 224000.
constexpr size_t kKeptCapacity = 1 << 20;
// Values converted for one batch of PutData calls: 256 KiB of floats, about
// what a local socket buffers.
constexpr size_t kBatchValues = size_t{1} << 16;

}  // namespace

void ServerFeed::Rebuild(const DeviceSettings& settings, uint32_t serialNumber) {
  BuildServerChannels(settings, serialNumber, serverChannels, sampleRate, enabledChannelCount);
  ++generation;
}

size_t ServerFeed::PieceLimit() const {
  if (enabledChannelCount == 0) return kMaxPieceValues;
  return kMaxPieceValues - kMaxPieceValues % enabledChannelCount;
}

size_t ServerFeed::Pump(SampleQueue& queue, bool sessionOpen, uint32_t channelCount,
                        CVelkServerCtrl* control) {
  queue.TakeFrames(taken, enabledChannelCount, &takenGaps);
  const size_t total = taken.size();
  if (sessionOpen) PushAcrossGaps(taken.data(), total, takenGaps, channelCount, control);
  // The storage goes back to the queue at the next exchange. After a backlog
  // (the window thread held up by a request) it is far larger than a run
  // needs: let it go, so that memory follows the stream's rate again.
  if (taken.capacity() > kKeptCapacity && taken.capacity() / 4 > total)
    std::vector<int32_t>().swap(taken);
  else
    taken.clear();
  return total;
}

void ServerFeed::PushPieces(const int32_t* values, size_t count, uint32_t channelCount,
                            CVelkServerCtrl* control) {
  const size_t limit = PieceLimit();
  for (size_t n = count; n > 0;) {
    const size_t k = std::min(n, limit);
    PushSamples(values, k, channelCount, control);
    values += k;
    n -= k;
  }
}

void ServerFeed::PushAcrossGaps(const int32_t* values, size_t count,
                                const std::vector<SampleGap>& gaps, uint32_t channelCount,
                                CVelkServerCtrl* control) {
  size_t done = 0;
  for (const SampleGap& gap : gaps) {
    const size_t at = std::clamp(gap.at, done, count);
    PushPieces(values + done, at - done, channelCount, control);
    SkipFrames(gap.frames);
    done = at;
  }
  PushPieces(values + done, count - done, channelCount, control);
}

void ServerFeed::SkipFrames(uint64_t frames) {
  if (frames == 0 || !(sampleRate > 0.0f)) return;
  // In 100 ns steps as PushSamples counts them, held below the clock's end.
  const double ticks = static_cast<double>(frames) * kTicksPerSecond / sampleRate;
  const int64_t room = (INT64_MAX - serverClock) / kNanosecondsPerTick;
  const int64_t step =
      ticks < static_cast<double>(room) ? std::min(static_cast<int64_t>(ticks), room) : room;
  serverClock += step * kNanosecondsPerTick;
  serverTime = static_cast<double>(serverClock) / 1e9;
}

void ServerFeed::PushSamples(const int32_t* values, size_t count, uint32_t channelCount,
                             CVelkServerCtrl* control) {
  // Without frames or a rate there is nothing to cut the block by, and
  // nothing to advance the clock by.
  if (enabledChannelCount == 0 || !(sampleRate > 0.0f)) return;
  const size_t stride = enabledChannelCount;
  const size_t n = count / stride;

  const double ticks = static_cast<double>(static_cast<int64_t>(n) * kTicksPerSecond) / sampleRate;
  const uint32_t step = static_cast<uint32_t>(static_cast<int64_t>(ticks));
  serverClock += static_cast<int64_t>(step) * kNanosecondsPerTick;
  // The stream's time is the stamp itself: a sum of its own would round at
  // every block and drift from the stamps.
  serverTime = static_cast<double>(serverClock) / 1e9;
  const double t = serverTime;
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
    const ServerChannel& s = serverChannels[c];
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

bool ServerFeed::RegisterServerChannels(CVelkServerCtrl* control, uint32_t moduleCount,
                                        uint32_t serialNumber) {
  if (!control) return false;
  const std::string device = DeviceName(serialNumber);
  const uint32_t modules = std::min(moduleCount, kMaxModules);
  for (uint32_t i = 0; i < modules; ++i) {
    for (uint32_t j = 0; j < kChannelsPerModule; ++j) {
      const uint32_t c = i * kChannelsPerModule + j;
      const ServerChannel& s = serverChannels[c];
      RegisterServerChannel(*control, c, s.enabled, device, Utf8FromWide(s.name),
                            Utf8FromWide(s.unit), sampleRate, s.level, s.level / kFullScaleCounts,
                            serialNumber);
    }
  }
  SyncServerClock(*control);
  return true;
}

void ServerFeed::RegisterServerChannel(CVelkServerCtrl& control, uint32_t channel, bool enabled,
                                       std::string_view deviceName, std::string_view name,
                                       std::string_view unit, float samplingFrequency, float level,
                                       float resolution, uint32_t serialNumber) {
  const auto c = static_cast<int32_t>(channel);
  control.SetChannelParams(c, name, unit, samplingFrequency, level, resolution, kParamsConstant);
  control.SetChannelId(c, ChannelKey(serialNumber, channel));
  control.SetChannelDevice(c, deviceName);
  control.SetChannelState(c, enabled ? kChannelOn : kChannelOff);
  if (enabled) {
    // Opens the channel's record at the time the clock stands at now.
    const float zero = 0.0f;
    control.PutData(c, serverTime, 1, &zero);
  }
}

void ServerFeed::SyncServerClock(CVelkServerCtrl& control) {
  const double time = control.GetServerTime();
  // A failed call gives the transport's negative code, not a time. That, or
  // a time the nanosecond clock cannot hold (NaN included), leaves the clock
  // where it stands: the stream's time stamps go on without a jump.
  if (!(time >= 0.0 && time < kLargestServerTime)) return;
  const double seconds = std::floor(time);
  const int64_t clock =
      static_cast<int64_t>(seconds * static_cast<double>(kTicksPerSecond)) * kNanosecondsPerTick;
  // The clock stands at the end of the latest block stamped. The server's
  // time in whole seconds may lie before it (a resume or an Apply within
  // the same second), and a recording's block times never go back: then
  // the clock goes on from where it stands.
  if (clock < serverClock) return;
  serverTime = seconds;
  serverClock = clock;
}

std::string ServerFeed::DeviceName(uint32_t serialNumber) {
  return "Tarvo " + std::to_string(serialNumber);
}

std::string ServerFeed::ChannelKey(uint32_t serialNumber, uint32_t channel) {
  const uint64_t first = uint64_t{kKeyDeviceType} | (uint64_t{serialNumber} << 32);
  const uint64_t second = uint64_t{channel} << 32;
  char text[40];
  std::snprintf(text, sizeof text, "%" PRIx64 "_%" PRIx64, first, second);
  return text;
}
