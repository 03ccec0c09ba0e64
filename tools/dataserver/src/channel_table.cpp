// The ten calls of a client's attach, from its table's point of view, and
// PutData blocks taken or refused whole.
#include "channel_table.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>

#include "bridge/dispatch_protocol.h"
#include "bridge/server_table.h"
#include "monitor/monitor.h"
#include "typed_call.h"

using tarvo::bridge::DATASERVER_ERR_ARGS;
using tarvo::bridge::DATASERVER_ERR_CHANNEL;
using tarvo::bridge::DATASERVER_ERR_RANGE;
using tarvo::bridge::DATASERVER_ERR_RECORDING;
using tarvo::bridge::DATASERVER_ERR_UNKNOWN;
using tarvo::bridge::DATASERVER_OK;
using tarvo::bridge::dispatch_call_signature;
using tarvo::bridge::dispatch_matches;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchValue;
using tarvo::bridge::DispatchWriter;
using tarvo::bridge::kCapabilityRefusalEndsBlock;
using tarvo::bridge::kDispatchAllocateChannels;
using tarvo::bridge::kDispatchCheckServer;
using tarvo::bridge::kDispatchGetCapabilities;
using tarvo::bridge::kDispatchGetServerTime;
using tarvo::bridge::kDispatchPutData;
using tarvo::bridge::kDispatchReleaseChannels;
using tarvo::bridge::kDispatchSetChannelDevice;
using tarvo::bridge::kDispatchSetChannelId;
using tarvo::bridge::kDispatchSetChannelParams;
using tarvo::bridge::kDispatchSetChannelState;
using tarvo::bridge::kServerChannelOn;
using tarvo::recording::ChannelInfo;

namespace tarvo::dataserver {
namespace {

// Most channels one client may allocate.
constexpr int32_t kMaxChannels = 1024;
// Values a connection received are handed to its recording's writer at the
// latest this often.
constexpr auto kHandOverEvery = std::chrono::seconds(1);

}  // namespace

ChannelTable::ChannelTable(unsigned long long client, Server server, Shared& shared,
                           tarvo::monitor::MonitorHub* hub)
    : client_(client),
      server_(server),
      shared_(shared),
      hub_(hub),
      slot_(shared.place, shared.log, client, server_.owner(), channels_),
      sensors_(shared.sensorsPath),
      lastHandOver_(std::chrono::steady_clock::now()) {}

ChannelTable::~ChannelTable() = default;

void ChannelTable::answer(const DispatchFrame& f, DispatchWriter& out) {
  const char* signature = dispatch_call_signature(f.dispatchId);
  // Any other call ends the block under way. PutData follows the recording
  // switch only where a block begins (on_PutData()).
  if (f.dispatchId != kDispatchPutData) {
    end_block();
    follow_recording();
  }
  auto reply = [&](auto result) {
    if constexpr (std::is_same_v<decltype(result), double>)
      out.add_double(result);
    else
      out.add_long(result);
  };
  if (!signature) {
    reply(int32_t{DATASERVER_ERR_UNKNOWN});
  } else if (!dispatch_matches(f, signature)) {
    reply(int32_t{DATASERVER_ERR_ARGS});
  } else {
    switch (f.dispatchId) {
#define DATASERVER_HANDLER_CASE(name, id, args, result)                           \
  case kDispatch##name: {                                                         \
    typename typed_call::Result<result>::type r =                                 \
        typed_call::apply<args>(f, [&](auto&&... a) { return on_##name(a...); }); \
    reply(r);                                                                     \
    break;                                                                        \
  }
      DISPATCH_CALL_MAP(DATASERVER_HANDLER_CASE)
#undef DATASERVER_HANDLER_CASE
    }
  }
}

void ChannelTable::after_wake(std::chrono::steady_clock::time_point now) {
  // At most a second of values waits here.
  if (now - lastHandOver_ >= kHandOverEvery) {
    slot_.hand_over_all();
    lastHandOver_ = now;
  }
  // A file begins and ends with whole blocks: not while a block is under
  // way, unless its rest has not come for a while.
  if (block_ == Block::None || now - blockAt_ >= kHandOverEvery) follow_recording();
}

void ChannelTable::follow_recording() {
  const uint64_t changes = shared_.recording.changes.load(std::memory_order_relaxed);
  if (changes == recordChanges_) return;
  recordChanges_ = changes;
  const bool on = shared_.recording.on.load();
  if (!on && slot_.recording()) {
    slot_.close();
  } else if (on && !slot_.recording() && !channels_.empty() && slot_.open()) {
    // Each channel's values carry its description into the new file, with
    // the sensor the table has for it now.
    for (ChannelInfo& info : channels_) find_sensor(info);
    shared_.log.say("client %llu: recording to %s", client_, slot_.path().c_str());
  }
}

void ChannelTable::end(size_t reserved) {
  slot_.close();
  monitor_.reset();
  slot_.clear();
  channels_.clear();
  primable_.clear();
  block_ = Block::None;
  lastBlockCalls_ = 1;
  server_.count_channels(reserved);
}

ChannelInfo* ChannelTable::channel_info(int32_t channel) {
  if (channel < 0 || static_cast<size_t>(channel) >= channels_.size()) return nullptr;
  return &channels_[static_cast<size_t>(channel)];
}

int32_t ChannelTable::on_AllocateChannels(int32_t count) {
  if (count < 1 || count > kMaxChannels) return DATASERVER_ERR_RANGE;
  const bool record = shared_.recording.on.load();
  const Server::Reservation taken = server_.reserve(static_cast<size_t>(count), record);
  if (taken.refusal != Server::Refusal::None) return refused(taken, count);
  // A new attach: whatever was recorded before ends here.
  end(static_cast<size_t>(count));
  recordChanges_ = shared_.recording.changes.load();
  if (record && !slot_.open()) {
    server_.count_channels(0);
    return DATASERVER_ERR_RECORDING;
  }
  if (hub_) monitor_ = hub_->attach(client_, static_cast<size_t>(count));
  refusalReported_ = false;
  channels_.assign(static_cast<size_t>(count), ChannelInfo{});
  primable_.assign(channels_.size(), false);
  slot_.resize(channels_.size());
  server_.count_channels(channels_.size());
  if (slot_.recording())
    shared_.log.say("client %llu: %d channels, recording to %s", client_, count,
                    slot_.path().c_str());
  else
    shared_.log.say("client %llu: %d channels, not recorded while recording is stopped", client_,
                    count);
  return DATASERVER_OK;
}

int32_t ChannelTable::refused(const Server::Reservation& taken, int32_t count) {
  switch (taken.refusal) {
    case Server::Refusal::None:
    case Server::Refusal::Closing:
      break;
    case Server::Refusal::Channels:
      if (!refusalReported_)
        shared_.log.say("client %llu: %d channels refused, %zu of at most %u are taken", client_,
                        count, taken.othersChannels, taken.maxChannels);
      refusalReported_ = true;
      break;
    case Server::Refusal::Recordings:
      if (!refusalReported_)
        shared_.log.say("client %llu begins recordings too often; refusing them for a while",
                        client_);
      refusalReported_ = true;
      return DATASERVER_ERR_RECORDING;
  }
  return DATASERVER_ERR_RANGE;
}

int32_t ChannelTable::on_ReleaseChannels() {
  end();
  return DATASERVER_OK;
}

int32_t ChannelTable::redescribe(int32_t channel, const std::function<void(ChannelInfo&)>& change) {
  ChannelInfo* info = channel_info(channel);
  if (!info) return DATASERVER_ERR_CHANNEL;
  // What came under the old description is written under it.
  slot_.hand_over(channel);
  change(*info);
  find_sensor(*info);
  if (monitor_) {
    tarvo::monitor::ChannelDescription d;
    d.device = info->device;
    d.name = info->name;
    d.unit = info->unit;
    d.key = info->key;
    d.samplingFrequency = info->samplingFrequency;
    d.level = info->level;
    d.resolution = info->resolution;
    d.state = info->state;
    monitor_->describe(channel, d);
  }
  slot_.describe(channel);
  return DATASERVER_OK;
}

int32_t ChannelTable::on_SetChannelParams(int32_t channel, std::string_view name,
                                          std::string_view unit, float samplingFrequency,
                                          float level, float resolution, float constant) {
  return redescribe(channel, [&](ChannelInfo& info) {
    info.name = name;
    info.unit = unit;
    info.samplingFrequency = samplingFrequency;
    info.level = level;
    info.resolution = resolution;
    info.constant = constant;
  });
}

int32_t ChannelTable::on_SetChannelId(int32_t channel, std::string_view key) {
  return redescribe(channel, [&](ChannelInfo& info) { info.key = key; });
}

int32_t ChannelTable::on_SetChannelDevice(int32_t channel, std::string_view device) {
  return redescribe(channel, [&](ChannelInfo& info) { info.device = device; });
}

int32_t ChannelTable::on_SetChannelState(int32_t channel, int32_t state) {
  const int32_t result = redescribe(channel, [&](ChannelInfo& info) { info.state = state; });
  // A registration turns a channel on last, then primes it with one 0.0.
  if (result == DATASERVER_OK) primable_[static_cast<size_t>(channel)] = state == kServerChannelOn;
  return result;
}

void ChannelTable::find_sensor(ChannelInfo& info) {
  const auto id = tarvo::sensors::channel_of_key(info.key);
  const tarvo::sensors::Table& table = sensors_.table();
  if (sensors_.take_damage())
    shared_.log.say("%s; its sound entries are used",
                    sensors_.report().text(sensors_.path()).c_str());
  info.sensor = id ? table.find(id->serial, id->channel) : std::nullopt;
}

void ChannelTable::count_refused(size_t n) {
  slot_.count_refused(n);
  shared_.counters.count_refused(n);
}

int32_t ChannelTable::on_PutData(int32_t channel, double time, int32_t count,
                                 const DispatchValue& values) {
  const size_t n = values.float_count();
  const bool timed = std::isfinite(time);
  const bool whole = count >= 0 && static_cast<size_t>(count) == n;
  // The window sees every block received for a described channel, recorded
  // or not.
  if (monitor_ && timed && whole && channel_info(channel))
    monitor_->add(channel, time, n, [&](float* out) { values.copy_floats(out); });
  const bool rest = in_block(channel, time);
  if (rest && block_ == Block::Refused) {
    blockChannel_ = channel;
    count_refused(n);
    return refusedResult_;
  }
  if (!rest) {
    end_block();
    blockAt_ = std::chrono::steady_clock::now();
    follow_recording();
  }
  if (!channel_info(channel)) return refuse_block(channel, time, n, DATASERVER_ERR_CHANNEL);
  // A block without a time, or with one at infinity, cannot be placed.
  if (!whole || !timed) return refuse_block(channel, time, n, DATASERVER_ERR_ARGS);
  // The disk's backlog decides at a block's first call; its rest is taken
  // alike, so that every channel of the recording holds the same blocks.
  const bool recording = slot_.recording();
  if (primable_[static_cast<size_t>(channel)]) {
    primable_[static_cast<size_t>(channel)] = false;
    float first = 1;
    if (n == 1) values.copy_floats(&first);
    if (recording && n == 1 && first == 0.0f) {
      // A registration's single 0.0 is no sample of the stream.
      note_taken(channel, time, rest);
      shared_.counters.count_taken(n);
      return DATASERVER_OK;
    }
  }
  if (recording &&
      !(rest ? slot_.admits_rest(channel, n) : slot_.admits(channel, n, lastBlockCalls_)))
    return refuse_block(channel, time, n, DATASERVER_ERR_RECORDING);
  note_taken(channel, time, rest);
  if (recording)
    slot_.add(channel, time, values);
  else  // recording is stopped: taken and counted, not recorded
    shared_.counters.unrecordedValues.fetch_add(n);
  shared_.counters.count_taken(n);
  return DATASERVER_OK;
}

void ChannelTable::end_block() {
  if (block_ == Block::Accepted) lastBlockCalls_ = blockCalls_;
  block_ = Block::None;
}

void ChannelTable::note_taken(int32_t channel, double time, bool rest) {
  blockCalls_ = rest ? blockCalls_ + 1 : 1;
  block_ = Block::Accepted;
  blockTime_ = time;
  blockChannel_ = channel;
}

bool ChannelTable::in_block(int32_t channel, double time) const {
  // The rest of a block goes as its first call went, also from a client
  // that has sent it before it heard of a refusal. A block is known by its
  // time; one without a usable time (NaN is unequal even to itself) is the
  // same block as the one before when that had none either.
  const bool sameBlock = std::isfinite(time) ? time == blockTime_ : !std::isfinite(blockTime_);
  return block_ != Block::None && sameBlock && channel > blockChannel_;
}

int32_t ChannelTable::refuse_block(int32_t channel, double time, size_t n, int32_t result) {
  block_ = Block::Refused;
  blockTime_ = time;
  blockChannel_ = channel;
  refusedResult_ = result;
  count_refused(n);
  return result;
}

int32_t ChannelTable::on_CheckServer() {
  return slot_.check_failure() ? DATASERVER_ERR_RECORDING : DATASERVER_OK;
}

// This table keeps the refusal rule (on_PutData(): a block is taken or
// refused whole): clients may send a block's calls ahead.
int32_t ChannelTable::on_GetCapabilities() { return kCapabilityRefusalEndsBlock; }

double ChannelTable::on_GetServerTime() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tarvo::dataserver
