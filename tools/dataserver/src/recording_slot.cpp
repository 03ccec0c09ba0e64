// A recording slot: values batched per channel up to the chunks of their
// datasets, handed to the writer at chunk boundaries and when asked, and a
// backlog bound, in seconds of the stream, that refuses whole blocks in
// whole runs while the disk catches up.
#include "recording_slot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <span>
#include <utility>

#include "bridge/dispatch_protocol.h"
#include "platform.h"
#include "recording/recording_writer.h"

using tarvo::bridge::DispatchValue;
using tarvo::recording::ChannelInfo;
using tarvo::recording::Recording;
using tarvo::recording::RecordingOptions;
using tarvo::recording::RecordingWriter;

namespace tarvo::dataserver {
namespace {

// Recordings begun by all clients: a burst of this many, then this many a
// second; and by one connection: a burst, then one per this many seconds.
constexpr double kRecordingBurst = 32;
constexpr double kRecordingsPerSecond = 2;
constexpr double kClientRecordingBurst = 4;
constexpr double kClientSecondsPerRecording = 5;

std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

}  // namespace

size_t Pending::capacity_for(size_t n) const {
  if (size + n <= capacity) return capacity;
  size_t grown = std::max({capacity * 2, size + n, size_t{256}});
  // A channel that comes in large blocks gets its whole batch at once
  // rather than growing through every size on the way.
  if (n >= 1024) grown = std::max(grown, Recording::kChunkValues);
  return grown;
}

size_t Pending::rows_capacity_for_one_more() const {
  const size_t need = blocks.size() + 2;
  return need <= blocks.capacity() ? blocks.capacity()
                                   : std::max({blocks.capacity() * 2, need, size_t{16}});
}

size_t Pending::growth(size_t n) const {
  const size_t here = std::min(n, room());
  return (capacity_for(here) - capacity) * sizeof(float) +
         (rows_capacity_for_one_more() - blocks.capacity()) * sizeof(double) +
         (n - here) * sizeof(float);
}

void Pending::add(const DispatchValue& v, double time, size_t first, size_t count) {
  if (size + count > capacity) {
    // The rest of a block cut at a chunk boundary goes to the writer at
    // once: room for it alone.
    size_t grown = first > 0 && size == 0 ? count : capacity_for(count);
    std::unique_ptr<float[]> bigger(new float[grown]);
    if (size) std::memcpy(bigger.get(), values.get(), size * sizeof(float));
    values = std::move(bigger);
    capacity = grown;
  }
  if (first == 0) {
    blocks.reserve(rows_capacity_for_one_more());
    blocks.push_back(static_cast<double>(size));
    blocks.push_back(time);
  }
  open = first + count < v.float_count();
  DispatchValue part = v;
  part.floats = v.floats.subspan(first * sizeof(float), count * sizeof(float));
  part.copy_floats(values.get() + size);
  size += count;
}

double TokenBucket::refill(Clock::time_point now, double perSecond, double burst) {
  if (at == Clock::time_point{}) {
    tokens = burst;
  } else {
    double seconds = std::chrono::duration<double>(now - at).count();
    tokens = std::min(burst, tokens + seconds * perSecond);
  }
  at = now;
  return tokens;
}

bool take_recording(TokenBucket& all, TokenBucket& client, Clock::time_point now) {
  bool ok = all.refill(now, kRecordingsPerSecond, kRecordingBurst) >= 1 &&
            client.refill(now, 1 / kClientSecondsPerRecording, kClientRecordingBurst) >= 1;
  if (ok) {
    all.tokens -= 1;
    client.tokens -= 1;
  }
  return ok;
}

bool disk_too_full(const DiskStatus& disk, uint64_t minFreeBytes) {
  return minFreeBytes > 0 && disk.totalBytes > 0 && disk.freeBytes < minFreeBytes;
}

DiskStatus look_at_disk(const std::string& dir) {
  platform::DiskSpace space = platform::disk_space(dir);
  return {space.freeBytes, space.totalBytes};
}

uint64_t disk_reserve(uint64_t totalBytes) {
  return std::min<uint64_t>(totalBytes / 50, uint64_t{1} << 30);
}

RecordingStatus look_at_recording(unsigned long long client, const std::string& path,
                                  Clock::time_point began, Clock::time_point now) {
  RecordingStatus r;
  r.client = client;
  r.path = path;
  r.bytes = platform::file_size(path);
  r.seconds = std::chrono::duration<double>(now - began).count();
  return r;
}

size_t backlog_bound(const std::vector<ChannelInfo>& channels, double seconds, size_t floor) {
  // In bytes a second; a frequency that is not a number or not positive
  // adds nothing. The bound of all recordings holds whatever this gives.
  double rate = 0;
  for (const ChannelInfo& c : channels)
    if (c.samplingFrequency > 0 && std::isfinite(c.samplingFrequency))
      rate += static_cast<double>(c.samplingFrequency) * sizeof(float);
  const double want = std::max(seconds, 0.0) * rate;
  constexpr double kMost = static_cast<double>(size_t{1} << 62);  // no overflow below
  return std::max(floor, static_cast<size_t>(std::min(want, kMost)));
}

void RecordingSlot::Owner::recording_ended(std::unique_ptr<RecordingWriter> writer) const {
  ended_(self_, std::move(writer));
}

RecordingSlot::RecordingSlot(const RecordingPlace& place, const Log& log, unsigned long long client,
                             Owner owner, const std::vector<ChannelInfo>& channels)
    : place_(place), log_(log), client_(client), owner_(owner), channels_(channels) {}

RecordingSlot::~RecordingSlot() = default;

const std::string& RecordingSlot::path() const { return writer_->path(); }

bool RecordingSlot::open() {
  std::string failure;
  std::string base = "tarvo-" + now_text() + "-client" + std::to_string(client_);
  RecordingOptions options;
  options.compress = place_.compress;
  writer_ = RecordingWriter::open(*place_.thread, place_.dir, base, &failure, "tarvo-dataserver",
                                  options);
  if (!writer_) {
    log_.say("client %llu: %s", client_, failure.c_str());
    return false;
  }
  failureReported_ = false;
  backlogged_ = false;
  backlogReported_ = false;
  ceilingReported_ = false;
  recordedValues_ = 0;
  refusedValues_ = 0;
  owner_.recording_began(writer_->path());
  return true;
}

void RecordingSlot::close() {
  if (writer_) {
    hand_over_all();
    if (refusedValues_)
      log_.say("client %llu: recording %s ended, %llu values, %llu refused", client_,
               writer_->path().c_str(), static_cast<unsigned long long>(recordedValues_),
               static_cast<unsigned long long>(refusedValues_));
    else
      log_.say("client %llu: recording %s ended, %llu values", client_, writer_->path().c_str(),
               static_cast<unsigned long long>(recordedValues_));
    writer_->finish();
    owner_.recording_ended(std::move(writer_));
  }
  backlogged_ = false;
}

void RecordingSlot::clear() {
  pending_.clear();
  pendingBytes_ = 0;
}

bool RecordingSlot::check_failure() {
  if (!writer_ || !writer_->failed()) return false;
  if (!failureReported_) {
    log_.say("client %llu: %s", client_, writer_->failure().c_str());
    failureReported_ = true;
  }
  return true;
}

size_t RecordingSlot::bound() const {
  return backlog_bound(channels_, place_.backlogSeconds, place_.minQueuedBytesPerRecording);
}

size_t RecordingSlot::waiting() const { return writer_->queued_bytes() + pendingBytes_; }

bool RecordingSlot::admits(int32_t channel, size_t n, size_t calls) {
  if (check_failure()) return false;
  // The block as its first call shows it: as many values for this channel
  // and the channels above it that come next, in ascending order.
  const size_t first = static_cast<size_t>(channel);
  const size_t end = first + std::min(std::max(calls, size_t{1}), pending_.size() - first);
  size_t block = 0;
  for (size_t c = first; c < end; ++c) block += pending_[c].growth(n);
  return may_queue(block);
}

bool RecordingSlot::admits_rest(int32_t channel, size_t n) {
  if (check_failure()) return false;
  const size_t bytes = pending_[static_cast<size_t>(channel)].growth(n);
  if (place_.thread->queued_bytes() + pendingBytes_ + bytes <= place_.hard_ceiling()) return true;
  // Cut rather than let memory go: a block far larger than its first call
  // showed, while all recordings are at the ceiling.
  hand_over_all();
  if (!ceilingReported_)
    log_.say(
        "client %llu: the values waiting for the disk are at the ceiling of %zu MiB; the rest "
        "of a block is refused (-5), its channels end at different lengths in %s",
        client_, place_.hard_ceiling() >> 20, writer_->path().c_str());
  ceilingReported_ = true;
  return false;
}

bool RecordingSlot::may_queue(size_t bytes) {
  size_t mine = waiting();
  size_t limit = bound();
  // Taken again only once the backlog is down to half: refusals then come
  // as whole runs of blocks, not every other block.
  if (backlogged_ && mine > limit / 2) {
    hand_over_all();
    return false;
  }
  bool fits =
      mine == 0 || (mine + bytes <= limit &&
                    place_.thread->queued_bytes() + pendingBytes_ + bytes <= place_.maxQueuedBytes);
  backlogged_ = !fits;
  // What waits here goes to the writer, to be written as soon as the disk
  // takes it.
  if (!fits) hand_over_all();
  if (!fits && !backlogReported_) {
    log_.say(
        "client %llu: the disk takes values slower than they come; blocks of PutData are "
        "refused (-5) while %zu KiB wait for %s (at most %zu KiB for this recording)",
        client_, mine / 1024, writer_->path().c_str(), limit / 1024);
    backlogReported_ = true;
  }
  return fits;
}

void RecordingSlot::add(int32_t channel, double time, const DispatchValue& values) {
  const size_t n = values.float_count();
  // Batches of at most a chunk, so that what waits here stays near what has
  // come, each ending on a chunk boundary of the dataset.
  // A block cut at a boundary goes to the writer whole, its rest right
  // behind its start: the writer flushes a block's row only with all of
  // its values.
  size_t at = 0;
  bool cut = false;
  do {
    Pending& p = pending_[static_cast<size_t>(channel)];
    size_t take = std::min(n - at, p.room());
    size_t before = p.bytes();
    p.add(values, time, at, take);
    pendingBytes_ += p.bytes() - before;
    at += take;
    if (p.room() == Recording::kChunkValues) {
      hand_over(channel);
      cut = at < n;
    }
  } while (at < n);
  if (cut) hand_over(channel);
  recordedValues_ += n;
}

void RecordingSlot::describe(int32_t channel) {
  if (!writer_) return;
  const ChannelInfo& info = channels_[static_cast<size_t>(channel)];
  // A client repeating descriptions faster than the disk takes them waits
  // for it; only its own connection waits.
  writer_->wait_below(bound());
  size_t bytes = sizeof(ChannelInfo) + info.name.size() + info.unit.size() + info.device.size() +
                 info.key.size();
  writer_->post([channel, described = info](Recording& r) { r.describe(channel, described); },
                bytes);
}

void RecordingSlot::hand_over(int32_t channel) {
  Pending& p = pending_[static_cast<size_t>(channel)];
  if (!writer_ || p.size == 0) return;
  auto batch = std::make_shared<Pending>(std::move(p));
  p = Pending{};
  p.handed = batch->handed + batch->size;
  size_t bytes = batch->bytes();
  pendingBytes_ -= bytes;
  writer_->post(
      [channel, info = channels_[static_cast<size_t>(channel)], batch](Recording& r) {
        r.append(channel, info, batch->values.get(), batch->size, batch->blocks.data(),
                 batch->blocks.size() / 2, !batch->open);
      },
      bytes);
}

void RecordingSlot::hand_over_all() {
  for (size_t ch = 0; ch < pending_.size(); ++ch) hand_over(static_cast<int32_t>(ch));
}

uint64_t DataServerDiskReserve(const std::string& dir) {
  return disk_reserve(look_at_disk(dir).totalBytes);
}

}  // namespace tarvo::dataserver
