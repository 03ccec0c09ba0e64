// What the data server's window shows of the streams it receives, kept
// beside the receive path: per channel the newest values as a min/max
// history at four resolutions (so that a scope of any span from 10 ms to
// 10 s is decimated per pixel column without raw values ever leaving the
// channel), the statistics of each whole second of values, and the gaps
// between blocks. The pure parts (MinMaxHistory, ChannelTrace) take no lock.
// ClientMonitor and MonitorHub hand the blocks from the client threads to a
// thread of the hub's that folds them in (and there follows the scope's
// trigger and computes the asked-for spectra), and give the window's timer
// each channel's summary, decimated trace, capture and newest spectrum under
// short per-channel locks.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/spectrum.h"
#include "monitor/trigger.h"

namespace tarvo::monitor {

// The smallest and the largest of some values; empty when min > max.
struct Extent {
  float min = 1.0f;
  float max = -1.0f;

  bool empty() const { return min > max; }
  void add(float v) {
    if (empty()) {
      min = max = v;
    } else {
      min = v < min ? v : min;
      max = v > max ? v : max;
    }
  }
  void add(const Extent& e) {
    if (e.empty()) return;
    if (empty()) {
      *this = e;
    } else {
      min = e.min < min ? e.min : min;
      max = e.max > max ? e.max : max;
    }
  }
  // The larger magnitude of the two ends; 0 when empty.
  float peak() const;
};

// The newest values of one stream as min/max buckets of 1, 8, 64 and 512
// values. Each level's ring holds kHeldSeconds of the stream at the rate it
// is sized for, as a power of two between kMinBuckets and kBuckets buckets:
// at 400 kHz (every level at kBuckets, 224 KiB) the raw level holds 20 ms
// and the coarsest 10.5 s; at 1 kHz the whole is 50 KiB and at 100 Hz
// 11 KiB, each level holding all of the scope's longest span. Values are
// numbered from 0 in the order pushed.
class MinMaxHistory {
 public:
  static constexpr size_t kLevels = 4;
  static constexpr unsigned kShift = 3;  // each level's buckets hold 8 of the finer
  static constexpr size_t kBuckets = 8192;
  static constexpr size_t kMinBuckets = 64;
  static constexpr double kHeldSeconds = 10.5;
  // Sizes every ring for this rate or any faster one.
  static constexpr uint64_t kFastest = 400000;

  static constexpr uint64_t bucket_values(size_t level) { return uint64_t{1} << (kShift * level); }

  explicit MinMaxHistory(uint64_t valuesPerSecond = kFastest);
  // Empties the history and sizes its rings for a stream of the given rate.
  void reset(uint64_t valuesPerSecond);
  // Buckets in each level's ring.
  size_t ring_size(size_t level) const { return size_[level]; }
  // Bytes the rings take.
  size_t bytes() const;
  void push(std::span<const float> values);
  void clear();
  // Values pushed since the start or the last clear.
  uint64_t count() const { return count_; }
  // The first value still held at the coarsest level: older ones are gone.
  uint64_t oldest() const;

  // The extent of the values [begin, end), from the finest level that still
  // holds begin and whose buckets are no wider than end - begin; a bucket
  // that reaches into the range counts whole. Values gone or not yet pushed
  // are left out; empty when none of the range is held.
  Extent extent(uint64_t begin, uint64_t end) const;
  // Decimates [begin, end) into out.size() columns of equal width: column c
  // covers [begin + c*w, begin + (c+1)*w), w = (end - begin) / columns as a
  // real number, each column at least one value wide.
  void columns(uint64_t begin, uint64_t end, std::span<Extent> out) const;

 private:
  struct Level {
    std::vector<Extent> ring;  // size_[level], bucket b at b % size_[level]
    Extent partial;            // of the bucket being filled
  };
  // Level 0: the values themselves, value i at i % size_[0].
  std::vector<float> raw_;
  std::array<size_t, kLevels> size_{};
  // Most values push() folds at a time: no finer ring is overwritten before
  // the next level has read it.
  size_t piece_ = 0;
  // Buckets of level completed so far.
  uint64_t buckets(size_t level) const { return count_ >> (kShift * level); }
  // Folds the finer level's buckets [from, to), new since the last push,
  // into level.
  void rise(size_t level, uint64_t from, uint64_t to);
  Extent extent_at(size_t level, uint64_t begin, uint64_t end) const;

  std::array<Level, kLevels> levels_;
  uint64_t count_ = 0;
};

// The statistics of one whole second of a channel's values (as many values
// as its sampling frequency, rounded).
struct SecondStats {
  uint64_t values = 0;  // 0: no whole second yet
  float min = 0;
  float max = 0;
  double rms = 0;
};

// Longest text the window shows of a client's name or unit, in code points.
inline constexpr size_t kMaxTextCodePoints = 256;
// Of the most marks that combine with one character (a real script needs
// a few), more are left out: each one costs the text's drawing.
inline constexpr size_t kMaxCombiningMarks = 4;

// A client's text as the window shows it, whatever was sent: its first line,
// with no control characters, invalid UTF-8 as U+FFFD, at most
// kMaxCombiningMarks marks on a character and kMaxTextCodePoints code points
// (a longer text is cut and ends in an ellipsis). The recording keeps the
// whole text.
std::string bounded_text(std::string_view text);

// What a client said about one channel, as the window shows it (each text
// bounded as above).
struct ChannelDescription {
  std::string device;
  std::string name;
  std::string unit;
  std::string key;
  float samplingFrequency = 0;  // Hz
  float level = 0;              // full scale, in the unit
  float resolution = 0;         // unit per count
  int32_t state = 0;            // 2 on, 9 off
};

// The counters of one channel, as the table shows them.
struct ChannelCounts {
  uint64_t values = 0;  // received since the channel was described
  uint64_t blocks = 0;
  uint64_t lostBlocks = 0;     // began after the previous block had ended
  uint64_t lateBlocks = 0;     // began before the previous block had ended
  uint64_t lostValues = 0;     // the gaps before lost blocks, in values
  uint64_t skippedValues = 0;  // received while the window's model was behind
};

// One channel's stream: its description, the history of its newest values,
// its last whole second and its block continuity. Blocks come with the
// stream time in seconds at their end, as clients stamp them; a block of n
// values thus begins n / samplingFrequency before it. A block that does not
// begin where the previous one ended, within half a sample period, is lost
// (a gap before it) or late (it overlaps). A description starts the count
// anew; the single value a client primes a channel with right after
// describing it starts no sequence of its own.
class ChannelTrace {
 public:
  void describe(const ChannelDescription& d);
  void add(double endTime, std::span<const float> values);
  // A block whose values were not kept: counted and followed, not drawn.
  void add_skipped(double endTime, size_t n);

  const ChannelDescription& description() const { return description_; }
  bool described() const { return described_; }
  const ChannelCounts& counts() const { return counts_; }
  const SecondStats& last_second() const { return lastSecond_; }
  // Whole seconds completed since the description.
  uint64_t seconds() const { return seconds_; }
  const MinMaxHistory& history() const { return history_; }
  // Peak magnitude of the newest seconds' worth of values (at least one).
  float peak(double seconds) const;
  // Values per second by the description, at least 1.
  uint64_t values_per_second() const { return perSecond_; }
  // The stream time at the end of the newest block, in seconds (0 before
  // the first).
  double last_end_time() const { return lastEnd_; }

 private:
  // Counts a block and checks that it follows on.
  void follow(double endTime, size_t n);

  ChannelDescription description_;
  bool described_ = false;
  bool primed_ = false;  // the block after a description has come
  bool inSequence_ = false;
  double expectedStart_ = 0;
  double lastEnd_ = 0;
  uint64_t perSecond_ = 1;
  ChannelCounts counts_;
  // The smallest rings until a description gives the rate.
  MinMaxHistory history_{1};
  // The second being filled.
  uint64_t secondValues_ = 0;
  Extent secondExtent_;
  double secondSquares_ = 0;
  SecondStats lastSecond_;
  uint64_t seconds_ = 0;
};

// A channel of an attached client.
struct ChannelKey {
  uint64_t client = 0;
  int32_t channel = 0;
  friend bool operator==(const ChannelKey&, const ChannelKey&) = default;
};

using MonitorClock = std::chrono::steady_clock;
// Statistics stand for the stream for the span they cover plus this long
// after the values came (clients hand over blocks of up to a few hundred
// ms); older, they are shown as absent: the stream has stopped.
inline constexpr std::chrono::milliseconds kFreshGrace{500};

// What the window shows of one channel.
struct ChannelRow {
  ChannelKey key;
  ChannelDescription description;
  ChannelCounts counts;
  // The last whole second; values 0 when there is none, or it ended more
  // than 1 s + kFreshGrace ago.
  SecondStats lastSecond;
  // Peak magnitude of the newest 100 ms; known while the newest values came
  // no more than 100 ms + kFreshGrace ago.
  float peak100ms = 0;
  bool peakKnown = false;
  // The RMS of the spectrum's band, for a channel with a spectrum; known
  // while its values are as fresh as the last second's.
  double bandRms = 0;
  bool bandKnown = false;
};

// The newest span of one channel, decimated for the scope.
struct TraceView {
  ChannelKey key;
  std::string device;
  std::string name;
  std::string unit;
  float samplingFrequency = 0;
  uint64_t end = 0;             // values received: the newest is end - 1
  std::vector<Extent> columns;  // oldest first; the last ends at end
};

// The scope's trigger as the window asks for it: the source channel, and
// its settings with the span given in seconds (settings.span is set from
// the source's rate).
struct TriggerRequest {
  ChannelKey source;
  TriggerSettings settings;
  double seconds = 0.01;
};

// What the scope shows: the traces over the trigger's capture, or the
// newest span when there is no trigger or it free-runs.
struct ScopeView {
  std::vector<TraceView> traces;
  bool triggerOn = false;  // a trigger is set and its source is attached
  ScopeWindow::State state = ScopeWindow::State::FreeRunning;
  bool captured = false;    // the traces are over a capture
  double triggerShare = 0;  // where the trigger point is across the span, 0..1
  double level = 0;         // the trigger's level, in the source's unit
  std::string sourceUnit;
};

// A spectrum as the window asks for it: the lines follow from each
// channel's rate and the resolution.
struct SpectrumRequest {
  SpectrumWindow window = SpectrumWindow::Hann;
  double resolution = 25;  // Hz between lines, at most
  Averaging averaging = Averaging::Linear;
  unsigned averages = 8;
  double bandLow = 10;  // Hz, of the band RMS
  double bandHigh = 1000;
  friend bool operator==(const SpectrumRequest&, const SpectrumRequest&) = default;
};

// One channel's newest spectrum with what the window shows of it.
struct SpectrumView {
  ChannelKey key;
  std::string device;
  std::string name;
  std::string unit;
  Spectrum spectrum;
  std::vector<SpectralPeak> peaks;  // the highest five
  double bandRms = 0;
  uint64_t version = 0;  // moves on with every spectrum the channel publishes
};

// One attach of one client: its channel table as the window sees it. The
// client's own thread calls describe() and add(); add() only copies the
// block into the channel's staging buffer, under a lock of its own that
// nothing holds for longer than a swap, so the receive path never waits for
// the folding. fold() (the hub's thread) folds what is staged into the
// channels' traces, which the window reads.
class ClientMonitor {
 public:
  // Most values a channel stages between folds (which come every
  // millisecond): kStagedSeconds of the channel at its described rate, at
  // least kMinStagedValues and at most kMaxStagedValues (1 s at 400 kHz).
  // Beyond, a block's values are skipped (its time and count still go in),
  // so that the two staging buffers of a channel hold at most twice that
  // however large the blocks a client sends: 32 KiB at 100 Hz.
  static constexpr uint64_t kStagedSeconds = 16;
  static constexpr size_t kMinStagedValues = 4096;
  static constexpr size_t kMaxStagedValues = 400000;
  static constexpr size_t staged_limit(uint64_t valuesPerSecond) {
    return std::clamp<uint64_t>(kStagedSeconds * valuesPerSecond, kMinStagedValues,
                                kMaxStagedValues);
  }

  ClientMonitor(uint64_t client, size_t channels);
  uint64_t client() const { return client_; }
  size_t channel_count() const { return slots_.size(); }

  // Channels out of range are ignored. What was staged for the channel is
  // folded under its old description first.
  void describe(int32_t channel, const ChannelDescription& d);
  // A block of n values ending at endTime: fill(out) writes the n values.
  template <class Fill>
  void add(int32_t channel, double endTime, size_t n, Fill&& fill);
  void add(int32_t channel, double endTime, std::span<const float> values);
  // Folds what every channel has staged into its trace; the values came at
  // now.
  void fold(MonitorClock::time_point now);

  // The rows of the described channels at now, in channel order.
  void rows(MonitorClock::time_point now, std::vector<ChannelRow>* out) const;
  // The newest seconds of channel in columns; false when it is not described.
  bool trace(int32_t channel, double seconds, size_t columns, TraceView* out) const;

  // The trigger on one of this client's channels, or none here.
  void set_trigger(const std::optional<TriggerRequest>& request);
  void rearm_trigger();
  // Where a capture lies in another channel's stream: at the time of the
  // source's trigger point, pre of the span before it.
  struct Anchor {
    bool capture = false;  // false: nothing captured yet, the columns stay empty
    ChannelKey source;
    int64_t begin = 0;  // in the source's stream
    double time = 0;    // of the source's trigger point
    double pre = 0;     // share of the span before it
  };
  // The trigger's window and anchor, when channel is its source here.
  bool trigger_window(int32_t channel, ScopeWindow* window, Anchor* anchor) const;
  // The seconds of channel around anchor in columns.
  bool trace_at(int32_t channel, const Anchor& anchor, double seconds, size_t columns,
                TraceView* out) const;

  // A spectrum of channel, or none.
  void set_spectrum(int32_t channel, const std::optional<SpectrumRequest>& request);
  // The channel's newest spectrum, when its version is not knownVersion.
  bool spectrum(int32_t channel, uint64_t knownVersion, SpectrumView* out) const;

 private:
  struct StagedBlock {
    double endTime;
    size_t count;
    bool withValues;
  };
  // Blocks received and not yet folded, their values one after the other.
  struct Staged {
    std::unique_ptr<float[]> values;
    size_t size = 0;
    size_t capacity = 0;
    std::vector<StagedBlock> blocks;
  };
  struct Slot {
    std::mutex foldLock;   // held across taking the staged blocks and folding them
    std::mutex stageLock;  // held by add() while it copies, and for a swap
    Staged staged;
    size_t stageLimit = kMinStagedValues;  // under stageLock
    mutable std::mutex traceLock;
    ChannelTrace trace;
    // When the newest values were folded, and the newest whole second.
    MonitorClock::time_point valuesAt{};
    MonitorClock::time_point secondAt{};
    Staged folding;  // the folder's side of the swap, reused
    // The trigger, when this channel is its source: under traceLock.
    std::optional<TriggerRequest> triggerWanted;
    std::unique_ptr<TriggerTracker> trigger;
    // The spectrum: asked for under spectrumLock, computed by the folder.
    mutable std::mutex spectrumLock;
    std::optional<SpectrumRequest> spectrumWanted;  // under spectrumLock
    uint64_t spectrumAsked = 0;                     // under spectrumLock, counts the asks
    SpectrumView spectrumShown;                     // under spectrumLock; version 0: none
    // The folder's own (under foldLock): the analyzer for the ask it took.
    std::unique_ptr<SpectrumAnalyzer> analyzer;
    SpectrumRequest analyzerFor;
    uint64_t spectrumTaken = 0;
    uint64_t analyzerShown = 0;  // the analyzer's sequence last published
  };
  Slot* slot(int32_t channel) const {
    return channel >= 0 && static_cast<size_t>(channel) < slots_.size()
               ? slots_[static_cast<size_t>(channel)].get()
               : nullptr;
  }
  void fold(Slot& s, MonitorClock::time_point now);
  // The folder's part of the spectrum: the analyzer for the newest ask, fed
  // the folded blocks.
  void fold_spectrum(Slot& s, const Staged& f);
  static void start_trigger(Slot& s);

  uint64_t client_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

template <class Fill>
void ClientMonitor::add(int32_t channel, double endTime, size_t n, Fill&& fill) {
  Slot* s = slot(channel);
  if (!s || n == 0) return;
  std::lock_guard<std::mutex> hold(s->stageLock);
  Staged& st = s->staged;
  if (st.size + n > s->stageLimit) {
    st.blocks.push_back({endTime, n, false});
    return;
  }
  if (st.size + n > st.capacity) {
    size_t grown = std::min(std::max(st.capacity * 2, st.size + n), s->stageLimit);
    std::unique_ptr<float[]> bigger(new float[grown]);
    for (size_t i = 0; i < st.size; ++i) bigger[i] = st.values[i];
    st.values = std::move(bigger);
    st.capacity = grown;
  }
  fill(st.values.get() + st.size);
  st.size += n;
  st.blocks.push_back({endTime, n, true});
}

// The attached clients. attach() is called by a client's thread when it
// allocates its channels; the client keeps what it gets for as long as the
// attach lasts, and the hub forgets it when the client lets it go. A thread
// of the hub's own folds what the clients stage every foldEvery; with 0 the
// owner calls fold() itself. Every millisecond by default: what a client
// stages in that time (about 2 MB for 56 channels at 20 times the device's
// rate) is still in the caches when it is folded, where ten times as much
// would go out to memory and back and slow the client's copying.
class MonitorHub {
 public:
  explicit MonitorHub(std::chrono::milliseconds foldEvery = std::chrono::milliseconds(1));
  ~MonitorHub();
  MonitorHub(const MonitorHub&) = delete;
  MonitorHub& operator=(const MonitorHub&) = delete;

  std::shared_ptr<ClientMonitor> attach(uint64_t client, size_t channels);
  void fold(MonitorClock::time_point now = MonitorClock::now());
  // Every described channel of every attached client at now, clients in the
  // order they attached.
  std::vector<ChannelRow> rows(MonitorClock::time_point now = MonitorClock::now()) const;
  bool trace(const ChannelKey& key, double seconds, size_t columns, TraceView* out) const;

  // The scope's trigger (none: free-running) and its re-arming.
  void set_trigger(const std::optional<TriggerRequest>& request);
  void rearm_trigger();
  // The traces of keys over seconds in columns, placed by the trigger.
  ScopeView scope(const std::vector<ChannelKey>& keys, double seconds, size_t columns) const;
  // Spectra of keys (of none when empty), computed by the hub's thread.
  void set_spectra(const std::vector<ChannelKey>& keys, const SpectrumRequest& request);
  bool spectrum(const ChannelKey& key, uint64_t knownVersion, SpectrumView* out) const;
  // The processor time the hub's thread has taken, in seconds.
  double thread_cpu_seconds() const { return cpu_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::shared_ptr<ClientMonitor>> clients() const;
  std::shared_ptr<ClientMonitor> client(uint64_t id) const;

  mutable std::mutex lock_;
  mutable std::vector<std::weak_ptr<ClientMonitor>> clients_;
  // What every client, attached now or later, is told (under lock_).
  std::optional<TriggerRequest> trigger_;
  std::vector<ChannelKey> spectra_;
  SpectrumRequest spectrum_;
  std::atomic<double> cpu_{0};
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  std::thread folder_;
};

}  // namespace tarvo::monitor
