// The min/max history, a channel's statistics and continuity, and the
// locked tables the client threads fill and the window reads.
#include "monitor/monitor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>

namespace tarvo::monitor {

namespace {

constexpr uint64_t kGroup = uint64_t{1} << MinMaxHistory::kShift;
static_assert(std::has_single_bit(MinMaxHistory::kBuckets) &&
                  std::has_single_bit(MinMaxHistory::kMinBuckets) &&
                  MinMaxHistory::kMinBuckets >= kGroup,
              "the rings are powers of two that hold whole groups, indexed by mask");

// The extents of groups groups of kGroup values each, one per group. Each is
// a tree of independent comparisons, and the loop runs over the groups in
// vector lanes.
void reduce_groups(const float* values, size_t groups, Extent* out) {
  static_assert(kGroup == 8, "the tree below reduces eight values");
#pragma omp simd
  for (size_t k = 0; k < groups; ++k) {
    const float* g = values + kGroup * k;
    out[k].min = std::min(std::min(std::min(g[0], g[4]), std::min(g[1], g[5])),
                          std::min(std::min(g[2], g[6]), std::min(g[3], g[7])));
    out[k].max = std::max(std::max(std::max(g[0], g[4]), std::max(g[1], g[5])),
                          std::max(std::max(g[2], g[6]), std::max(g[3], g[7])));
  }
}

// Whether a code point is a mark that combines with the character before
// it: the blocks of combining marks (diacritics, their extensions and
// supplement, for symbols, half marks).
bool combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

// The code point that begins at text[*at] and the bytes it takes; U+FFFD
// for a byte that does not begin a valid UTF-8 sequence (one byte taken).
char32_t next_code_point(std::string_view text, size_t* at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(*at);
  size_t length = b < 0x80             ? 1
                  : (b & 0xE0) == 0xC0 ? 2
                  : (b & 0xF0) == 0xE0 ? 3
                  : (b & 0xF8) == 0xF0 ? 4
                                       : 0;
  char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
  bool valid = length > 0 && *at + length <= text.size();
  for (size_t k = 1; valid && k < length; ++k) {
    valid = (byte(*at + k) & 0xC0) == 0x80;
    c = (c << 6) | (byte(*at + k) & 0x3F);
  }
  // Overlong forms, surrogates and beyond U+10FFFF are not UTF-8.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (valid && (c < kLeast[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) valid = false;
  *at += valid ? length : 1;
  return valid ? c : U'\uFFFD';
}

void append_utf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string bounded_text(std::string_view text) {
  std::string out;
  size_t points = 0, marks = 0;
  for (size_t at = 0; at < text.size();) {
    const char32_t c = next_code_point(text, &at);
    // The first line only: a line or paragraph separator ends it.
    if (c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
        c == 0x2029)
      break;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (combining(c)) {
      if (++marks > kMaxCombiningMarks) continue;
    } else {
      marks = 0;
    }
    if (points == kMaxTextCodePoints - 1 && at < text.size()) {
      // More follows: the last place goes to the ellipsis.
      append_utf8(U'\u2026', &out);
      break;
    }
    append_utf8(c, &out);
    ++points;
  }
  return out;
}

float Extent::peak() const {
  if (empty()) return 0;
  return std::max(std::fabs(min), std::fabs(max));
}

MinMaxHistory::MinMaxHistory(uint64_t valuesPerSecond) { reset(valuesPerSecond); }

void MinMaxHistory::reset(uint64_t valuesPerSecond) {
  const double held = kHeldSeconds * static_cast<double>(std::max<uint64_t>(1, valuesPerSecond));
  for (size_t l = 0; l < kLevels; ++l) {
    const double need = std::ceil(held / static_cast<double>(bucket_values(l)));
    size_[l] = need >= kBuckets
                   ? kBuckets
                   : std::clamp(std::bit_ceil(static_cast<size_t>(need)), kMinBuckets, kBuckets);
  }
  // Fresh vectors, so that a smaller size gives the memory back.
  raw_ = std::vector<float>(size_[0], 0.0f);
  for (size_t l = 1; l < kLevels; ++l) levels_[l].ring = std::vector<Extent>(size_[l]);
  // Level l + 1 reads the buckets a piece adds to level l, at most
  // piece / 8^l + 1 of them: all must still be in level l's ring.
  piece_ = kBuckets;
  for (size_t l = 1; l + 1 < kLevels; ++l)
    piece_ = std::min<size_t>(piece_, (size_[l] - 1) << (kShift * l));
  clear();
}

size_t MinMaxHistory::bytes() const {
  size_t b = raw_.capacity() * sizeof(float);
  for (size_t l = 1; l < kLevels; ++l) b += levels_[l].ring.capacity() * sizeof(Extent);
  return b;
}

void MinMaxHistory::clear() {
  // The rings keep their old buckets: a query reads only buckets written
  // since, as the count tells.
  for (Level& l : levels_) l.partial = Extent{};
  count_ = 0;
}

uint64_t MinMaxHistory::oldest() const {
  const size_t top = kLevels - 1;
  const uint64_t b = buckets(top);
  return b > size_[top] ? (b - size_[top]) << (kShift * top) : 0;
}

void MinMaxHistory::rise(size_t level, uint64_t from, uint64_t to) {
  // from and to count buckets of the finer level; the finer ring still
  // holds all of [from, to) (push() hands over at most piece_ values at a
  // time). A group of kGroup finer buckets begins at a multiple of kGroup and
  // so never wraps around the finer ring.
  const std::vector<Extent>& finer = levels_[level - 1].ring;
  const uint64_t finerMask = size_[level - 1] - 1, mask = size_[level] - 1;
  Level& l = levels_[level];
  while (from < to && (from & (kGroup - 1)) != 0) {
    l.partial.add(finer[from & finerMask]);
    if ((++from & (kGroup - 1)) == 0) {
      l.ring[((from >> kShift) - 1) & mask] = l.partial;
      l.partial = Extent{};
    }
  }
  for (; to - from >= kGroup; from += kGroup) {
    const Extent* g = finer.data() + (from & finerMask);
    Extent e = g[0];
    for (size_t k = 1; k < kGroup; ++k) {
      e.min = std::min(e.min, g[k].min);
      e.max = std::max(e.max, g[k].max);
    }
    l.ring[(from >> kShift) & mask] = e;
  }
  for (; from < to; ++from) l.partial.add(finer[from & finerMask]);
}

void MinMaxHistory::push(std::span<const float> values) {
  const size_t n = values.size();
  // The raw level: the newest values its ring holds, copied in at most two
  // pieces.
  {
    const size_t rawSize = size_[0];
    const float* from = values.data();
    size_t left = n;
    if (left > rawSize) {
      from += left - rawSize;
      left = rawSize;
    }
    size_t at = static_cast<size_t>((count_ + (n - left)) & (rawSize - 1));
    const size_t first = std::min(left, rawSize - at);
    std::memcpy(raw_.data() + at, from, first * sizeof(float));
    std::memcpy(raw_.data(), from + first, (left - first) * sizeof(float));
  }
  // The coarser levels a piece at a time, so that no finer ring is
  // overwritten before the next level has read it.
  const uint64_t mask1 = size_[1] - 1;
  for (size_t at = 0; at < n; at += piece_) {
    std::span<const float> piece = values.subspan(at, std::min<size_t>(piece_, n - at));
    const uint64_t before = count_;
    // The level of eight: value by value up to the next whole group, then
    // whole groups, each reduced as a tree of independent comparisons, then
    // the rest (fewer than a group: it completes none).
    Level& first = levels_[1];
    size_t i = 0;
    while (i < piece.size() && (count_ & (kGroup - 1)) != 0) {
      first.partial.add(piece[i++]);
      if ((++count_ & (kGroup - 1)) == 0) {
        first.ring[(buckets(1) - 1) & mask1] = first.partial;
        first.partial = Extent{};
      }
    }
    // Whole groups, into the ring in at most two runs (it may wrap).
    for (size_t groups = (piece.size() - i) / kGroup; groups > 0;) {
      const size_t into = static_cast<size_t>(buckets(1) & mask1);
      const size_t run = std::min(groups, size_[1] - into);
      reduce_groups(piece.data() + i, run, first.ring.data() + into);
      i += run * kGroup;
      count_ += run * kGroup;
      groups -= run;
    }
    for (; i < piece.size(); ++i, ++count_) first.partial.add(piece[i]);
    for (size_t level = 2; level < kLevels; ++level) {
      const unsigned finer = kShift * static_cast<unsigned>(level - 1);
      rise(level, before >> finer, count_ >> finer);
    }
  }
}

Extent MinMaxHistory::extent_at(size_t level, uint64_t begin, uint64_t end) const {
  Extent e;
  if (begin >= end) return e;
  const unsigned shift = kShift * static_cast<unsigned>(level);
  const uint64_t done = buckets(level);
  const uint64_t held = std::min<uint64_t>(done, size_[level]);
  const uint64_t firstHeld = done - held;
  const uint64_t mask = size_[level] - 1;
  const uint64_t doneValues = done << shift;
  if (begin < doneValues) {
    uint64_t b0 = std::max(begin >> shift, firstHeld);
    uint64_t b1 = std::min(((end - 1) >> shift) + 1, done);
    if (level == 0)
      for (uint64_t b = b0; b < b1; ++b) e.add(raw_[b & mask]);
    else
      for (uint64_t b = b0; b < b1; ++b) e.add(levels_[level].ring[b & mask]);
  }
  // The newest values are not yet in a bucket of this level: the finer
  // levels hold them.
  if (end > doneValues) {
    if (level > 0) e.add(extent_at(level - 1, std::max(begin, doneValues), end));
  }
  return e;
}

Extent MinMaxHistory::extent(uint64_t begin, uint64_t end) const {
  end = std::min(end, count_);
  if (begin >= end) return Extent{};
  const uint64_t width = end - begin;
  // The coarsest level whose buckets fit in the range, then coarser ones
  // until one still holds its beginning.
  size_t level = 0;
  while (level + 1 < kLevels && bucket_values(level + 1) <= width) ++level;
  for (;; ++level) {
    const uint64_t done = buckets(level);
    const uint64_t firstHeldValue = (done - std::min<uint64_t>(done, size_[level]))
                                    << (kShift * level);
    if (begin >= firstHeldValue || level + 1 == kLevels) break;
  }
  return extent_at(level, begin, end);
}

void MinMaxHistory::columns(uint64_t begin, uint64_t end, std::span<Extent> out) const {
  if (out.empty()) return;
  const double width = end > begin ? static_cast<double>(end - begin) / out.size() : 0;
  for (size_t c = 0; c < out.size(); ++c) {
    uint64_t a = begin + static_cast<uint64_t>(std::floor(c * width));
    uint64_t b = begin + static_cast<uint64_t>(std::floor((c + 1) * width));
    if (b <= a) b = a + 1;
    out[c] = extent(a, b);
  }
}

void ChannelTrace::describe(const ChannelDescription& d) {
  description_ = d;
  described_ = true;
  primed_ = false;
  inSequence_ = false;
  counts_ = ChannelCounts{};
  const double fs = d.samplingFrequency;
  perSecond_ =
      std::isfinite(fs) && fs >= 1 ? static_cast<uint64_t>(std::llround(std::min(fs, 1e12))) : 1;
  history_.reset(perSecond_);
  secondValues_ = 0;
  secondExtent_ = Extent{};
  secondSquares_ = 0;
  lastSecond_ = SecondStats{};
  seconds_ = 0;
  lastEnd_ = 0;
}

void ChannelTrace::follow(double endTime, size_t n) {
  ++counts_.blocks;
  counts_.values += n;
  if (std::isfinite(endTime)) lastEnd_ = endTime;
  const double fs = description_.samplingFrequency;
  const bool priming = !primed_ && n == 1;
  primed_ = true;
  if (fs > 0 && std::isfinite(fs) && std::isfinite(endTime) && !priming) {
    const double start = endTime - static_cast<double>(n) / fs;
    if (inSequence_) {
      const double off = start - expectedStart_;
      const double tolerance = 0.5 / fs;
      if (off > tolerance) {
        ++counts_.lostBlocks;
        counts_.lostValues += static_cast<uint64_t>(std::llround(off * fs));
      } else if (off < -tolerance) {
        ++counts_.lateBlocks;
      }
    }
    expectedStart_ = endTime;
    inSequence_ = true;
  }
}

void ChannelTrace::add_skipped(double endTime, size_t n) {
  if (n == 0) return;
  follow(endTime, n);
  counts_.skippedValues += n;
}

// Clang (14) runs a float min/max reduction in vector lanes only when told
// that no NaN comes, which this file may not assume (it tests for them):
// there the loop below stays scalar, and its notice that the simd pragma was
// not followed (given for the function as a whole) is no fault to mend.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wpass-failed"
#endif
void ChannelTrace::add(double endTime, std::span<const float> values) {
  const size_t n = values.size();
  if (n == 0) return;
  follow(endTime, n);
  history_.push(values);

  // The block is cut at the ends of seconds. The loop over a piece is a
  // reduction the compiler may run in vector lanes (in any order of the
  // additions, so the sum of squares is as exact as any order gives).
  size_t i = 0;
  while (i < n) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n - i, perSecond_ - secondValues_));
    const float* v = values.data() + i;
    float lo = v[0], hi = v[0];
    double squares = 0;
    // Eight lanes: two chains of additions per vector register, so that
    // the loop is not bound by the latency of one.
#pragma omp simd reduction(+ : squares) reduction(min : lo) reduction(max : hi) simdlen(8)
    for (size_t k = 0; k < take; ++k) {
      const float x = v[k];
      squares += static_cast<double>(x) * x;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    secondExtent_.add(Extent{lo, hi});
    secondSquares_ += squares;
    secondValues_ += take;
    i += take;
    if (secondValues_ == perSecond_) {
      lastSecond_.values = secondValues_;
      lastSecond_.min = secondExtent_.min;
      lastSecond_.max = secondExtent_.max;
      lastSecond_.rms = std::sqrt(secondSquares_ / static_cast<double>(secondValues_));
      ++seconds_;
      secondValues_ = 0;
      secondExtent_ = Extent{};
      secondSquares_ = 0;
    }
  }
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

float ChannelTrace::peak(double seconds) const {
  const uint64_t end = history_.count();
  double want = seconds * static_cast<double>(perSecond_);
  uint64_t n = want >= 1 ? static_cast<uint64_t>(want) : 1;
  const uint64_t begin = end > n ? end - n : 0;
  return history_.extent(begin, end).peak();
}

ClientMonitor::ClientMonitor(uint64_t client, size_t channels) : client_(client) {
  slots_.reserve(channels);
  for (size_t i = 0; i < channels; ++i) slots_.push_back(std::make_unique<Slot>());
}

void ClientMonitor::describe(int32_t channel, const ChannelDescription& d) {
  Slot* s = slot(channel);
  if (!s) return;
  ChannelDescription shown = d;
  for (std::string* text : {&shown.device, &shown.name, &shown.unit, &shown.key})
    *text = bounded_text(*text);
  std::lock_guard<std::mutex> folding(s->foldLock);
  fold(*s, MonitorClock::now());
  {
    std::lock_guard<std::mutex> hold(s->traceLock);
    s->trace.describe(shown);
    s->valuesAt = s->secondAt = MonitorClock::time_point{};
    // The trigger and the spectrum start anew at the new rate.
    start_trigger(*s);
  }
  s->analyzer.reset();
  s->spectrumTaken = ~uint64_t{0};
  // Both buffers start anew at the new rate's size (folded and empty).
  std::lock_guard<std::mutex> hold(s->stageLock);
  s->stageLimit = staged_limit(s->trace.values_per_second());
  s->staged = Staged{};
  s->folding = Staged{};
}

void ClientMonitor::add(int32_t channel, double endTime, std::span<const float> values) {
  add(channel, endTime, values.size(),
      [&](float* out) { std::memcpy(out, values.data(), values.size() * sizeof(float)); });
}

void ClientMonitor::fold(Slot& s, MonitorClock::time_point now) {
  {
    std::lock_guard<std::mutex> hold(s.stageLock);
    std::swap(s.staged, s.folding);
  }
  Staged& f = s.folding;
  if (!f.blocks.empty()) {
    std::lock_guard<std::mutex> hold(s.traceLock);
    const uint64_t seconds = s.trace.seconds();
    size_t at = 0;
    for (const StagedBlock& b : f.blocks) {
      if (b.withValues) {
        const std::span<const float> values(f.values.get() + at, b.count);
        // The trigger numbers values as the history does: before they go in.
        if (s.trigger) s.trigger->scan(values);
        s.trace.add(b.endTime, values);
        at += b.count;
      } else {
        s.trace.add_skipped(b.endTime, b.count);
        if (s.trigger) s.trigger->gap();
      }
    }
    if (at > 0) s.valuesAt = now;
    if (s.trace.seconds() != seconds) s.secondAt = now;
  }
  fold_spectrum(s, f);
  f.size = 0;
  f.blocks.clear();
}

void ClientMonitor::fold(MonitorClock::time_point now) {
  for (auto& s : slots_) {
    std::lock_guard<std::mutex> folding(s->foldLock);
    fold(*s, now);
  }
}

void ClientMonitor::rows(MonitorClock::time_point now, std::vector<ChannelRow>* out) const {
  using std::chrono::milliseconds;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = *slots_[i];
    ChannelRow row;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> hold(s.traceLock);
      fresh = now - s.valuesAt <= milliseconds(1000) + kFreshGrace;
      if (!s.trace.described()) continue;
      row.description = s.trace.description();
      row.counts = s.trace.counts();
      if (now - s.secondAt <= milliseconds(1000) + kFreshGrace)
        row.lastSecond = s.trace.last_second();
      row.peakKnown =
          s.trace.history().count() > 0 && now - s.valuesAt <= milliseconds(100) + kFreshGrace;
      if (row.peakKnown) row.peak100ms = s.trace.peak(0.1);
    }
    if (fresh) {
      std::lock_guard<std::mutex> hold(s.spectrumLock);
      row.bandKnown = s.spectrumWanted.has_value() && s.spectrumShown.version > 0;
      if (row.bandKnown) row.bandRms = s.spectrumShown.bandRms;
    }
    row.key = ChannelKey{client_, static_cast<int32_t>(i)};
    out->push_back(std::move(row));
  }
}

bool ClientMonitor::trace(int32_t channel, double seconds, size_t columns, TraceView* out) const {
  if (channel < 0 || static_cast<size_t>(channel) >= slots_.size() || columns == 0) return false;
  const Slot& s = *slots_[static_cast<size_t>(channel)];
  out->key = ChannelKey{client_, channel};
  out->columns.resize(columns);
  std::lock_guard<std::mutex> hold(s.traceLock);
  if (!s.trace.described()) return false;
  const ChannelTrace& t = s.trace;
  out->device = t.description().device;
  out->name = t.description().name;
  out->unit = t.description().unit;
  out->samplingFrequency = t.description().samplingFrequency;
  const uint64_t end = t.history().count();
  double want = seconds * static_cast<double>(t.values_per_second());
  const uint64_t span = std::max<uint64_t>(1, static_cast<uint64_t>(std::max(0.0, want)));
  out->end = end;
  // The span ends at the newest value; before the first value the columns
  // are empty.
  const uint64_t begin = end > span ? end - span : 0;
  if (end >= span) {
    t.history().columns(begin, end, out->columns);
  } else {
    // Fewer values than the span: they fill the right-hand part.
    const size_t filled = static_cast<size_t>(static_cast<double>(end) / span * columns);
    std::fill(out->columns.begin(), out->columns.end(), Extent{});
    if (filled > 0) t.history().columns(0, end, std::span<Extent>(out->columns).last(filled));
  }
  return true;
}

namespace {

// Columns of span values from begin on (begin may lie before the first
// value): column c covers [begin + c*w, begin + (c+1)*w), w = span / columns
// as a real number, at least one value wide; what is not held stays empty.
void columns_from(const MinMaxHistory& h, int64_t begin, uint64_t span, std::span<Extent> out) {
  const double width = static_cast<double>(span) / static_cast<double>(out.size());
  const auto count = static_cast<int64_t>(h.count());
  for (size_t c = 0; c < out.size(); ++c) {
    const int64_t a = begin + static_cast<int64_t>(std::floor(static_cast<double>(c) * width));
    int64_t b = begin + static_cast<int64_t>(std::floor(static_cast<double>(c + 1) * width));
    if (b <= a) b = a + 1;
    const int64_t from = std::max<int64_t>(a, 0), to = std::min(b, count);
    out[c] =
        from < to ? h.extent(static_cast<uint64_t>(from), static_cast<uint64_t>(to)) : Extent{};
  }
}

uint64_t span_values(double seconds, uint64_t perSecond) {
  const double want = seconds * static_cast<double>(perSecond);
  return std::max<uint64_t>(1, want >= 1 ? static_cast<uint64_t>(std::llround(want)) : 1);
}

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

void ClientMonitor::start_trigger(Slot& s) {
  s.trigger.reset();
  if (!s.triggerWanted || !s.trace.described()) return;
  TriggerSettings settings = s.triggerWanted->settings;
  settings.span = span_values(s.triggerWanted->seconds, s.trace.values_per_second());
  s.trigger = std::make_unique<TriggerTracker>(settings, s.trace.history().count());
}

void ClientMonitor::set_trigger(const std::optional<TriggerRequest>& request) {
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = *slots_[i];
    const bool mine = request && request->source.client == client_ &&
                      request->source.channel == static_cast<int32_t>(i);
    std::lock_guard<std::mutex> hold(s.traceLock);
    if (!mine && !s.triggerWanted) continue;
    s.triggerWanted = mine ? request : std::nullopt;
    start_trigger(s);
  }
}

void ClientMonitor::rearm_trigger() {
  for (auto& s : slots_) {
    std::lock_guard<std::mutex> hold(s->traceLock);
    if (s->trigger) s->trigger->rearm();
  }
}

bool ClientMonitor::trigger_window(int32_t channel, ScopeWindow* window, Anchor* anchor) const {
  const Slot* s = slot(channel);
  if (!s) return false;
  std::lock_guard<std::mutex> hold(s->traceLock);
  if (!s->trigger) return false;
  *window = s->trigger->window();
  const TriggerSettings& set = s->trigger->settings();
  const ChannelTrace& t = s->trace;
  *anchor = Anchor{};
  anchor->source = ChannelKey{client_, channel};
  anchor->capture = window->capture;
  anchor->begin = window->begin;
  anchor->pre = static_cast<double>(pre_values(set)) / static_cast<double>(set.span);
  // Value i of the stream is at lastEnd - (count - i) / rate.
  anchor->time = t.last_end_time() - static_cast<double>(t.history().count() - window->trigger) /
                                         static_cast<double>(t.values_per_second());
  return true;
}

bool ClientMonitor::trace_at(int32_t channel, const Anchor& anchor, double seconds, size_t columns,
                             TraceView* out) const {
  const Slot* s = slot(channel);
  if (!s || columns == 0) return false;
  out->key = ChannelKey{client_, channel};
  out->columns.assign(columns, Extent{});
  std::lock_guard<std::mutex> hold(s->traceLock);
  const ChannelTrace& t = s->trace;
  if (!t.described()) return false;
  out->device = t.description().device;
  out->name = t.description().name;
  out->unit = t.description().unit;
  out->samplingFrequency = t.description().samplingFrequency;
  out->end = t.history().count();
  if (!anchor.capture) return true;
  const uint64_t span = span_values(seconds, t.values_per_second());
  int64_t begin = anchor.begin;
  if (!(anchor.source == out->key)) {
    // The value at the trigger's time, counted back from the newest.
    const double back =
        (t.last_end_time() - anchor.time) * static_cast<double>(t.values_per_second());
    if (!std::isfinite(back)) return true;
    const int64_t at = static_cast<int64_t>(t.history().count()) - std::llround(back);
    begin = at - std::llround(anchor.pre * static_cast<double>(span));
  }
  columns_from(t.history(), begin, span, out->columns);
  out->end = static_cast<uint64_t>(std::clamp<int64_t>(begin + static_cast<int64_t>(span), 0,
                                                       static_cast<int64_t>(t.history().count())));
  return true;
}

void ClientMonitor::set_spectrum(int32_t channel, const std::optional<SpectrumRequest>& request) {
  Slot* s = slot(channel);
  if (!s) return;
  std::lock_guard<std::mutex> hold(s->spectrumLock);
  if (s->spectrumWanted == request) return;
  s->spectrumWanted = request;
  ++s->spectrumAsked;
}

bool ClientMonitor::spectrum(int32_t channel, uint64_t knownVersion, SpectrumView* out) const {
  const Slot* s = slot(channel);
  if (!s) return false;
  std::lock_guard<std::mutex> hold(s->spectrumLock);
  if (!s->spectrumWanted || s->spectrumShown.version == 0 ||
      s->spectrumShown.version == knownVersion)
    return false;
  *out = s->spectrumShown;
  out->key = ChannelKey{client_, channel};
  return true;
}

void ClientMonitor::fold_spectrum(Slot& s, const Staged& f) {
  std::optional<SpectrumRequest> want;
  bool changed = false;
  {
    std::lock_guard<std::mutex> hold(s.spectrumLock);
    if (s.spectrumAsked != s.spectrumTaken) {
      changed = true;
      want = s.spectrumWanted;
      s.spectrumTaken = s.spectrumAsked;
    }
  }
  // The description only changes under foldLock, which the folder holds.
  const ChannelTrace& t = s.trace;
  if (changed) {
    s.analyzer.reset();
    s.analyzerShown = 0;
    {
      // What was shown was of the settings before.
      std::lock_guard<std::mutex> hold(s.spectrumLock);
      SpectrumView& shown = s.spectrumShown;
      if (shown.version > 0) {
        shown.spectrum = Spectrum{};
        shown.peaks.clear();
        shown.bandRms = 0;
        ++shown.version;
      }
    }
    if (want && t.described()) {
      const double fs = static_cast<double>(t.values_per_second());
      SpectrumSettings settings;
      settings.window = want->window;
      settings.lines = lines_for(fs, want->resolution);
      settings.averaging = want->averaging;
      settings.averages = want->averages;
      s.analyzer = std::make_unique<SpectrumAnalyzer>(settings, fs);
      s.analyzerFor = *want;
    }
  }
  if (!s.analyzer) return;
  size_t at = 0;
  for (const StagedBlock& b : f.blocks) {
    if (b.withValues) {
      s.analyzer->push(std::span<const float>(f.values.get() + at, b.count));
      at += b.count;
    } else {
      s.analyzer->gap();
    }
  }
  const Spectrum& now = s.analyzer->spectrum();
  if (now.sequence == s.analyzerShown) return;
  s.analyzerShown = now.sequence;
  std::vector<SpectralPeak> peaks = find_peaks(now);
  const double band = band_rms(now, s.analyzerFor.bandLow, s.analyzerFor.bandHigh);
  std::lock_guard<std::mutex> hold(s.spectrumLock);
  SpectrumView& shown = s.spectrumShown;
  shown.device = t.description().device;
  shown.name = t.description().name;
  shown.unit = t.description().unit;
  shown.spectrum = now;
  shown.peaks = std::move(peaks);
  shown.bandRms = band;
  ++shown.version;
}

MonitorHub::MonitorHub(std::chrono::milliseconds foldEvery) {
  if (foldEvery.count() <= 0) return;
  folder_ = std::thread([this, foldEvery] {
    std::unique_lock<std::mutex> hold(stopLock_);
    while (!stopSignal_.wait_for(hold, foldEvery, [this] { return stopping_; })) {
      hold.unlock();
      fold();
      cpu_.store(thread_cpu(), std::memory_order_relaxed);
      hold.lock();
    }
  });
}

MonitorHub::~MonitorHub() {
  {
    std::lock_guard<std::mutex> hold(stopLock_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  if (folder_.joinable()) folder_.join();
}

void MonitorHub::fold(MonitorClock::time_point now) {
  for (auto& c : clients()) c->fold(now);
}

std::shared_ptr<ClientMonitor> MonitorHub::attach(uint64_t client, size_t channels) {
  auto c = std::make_shared<ClientMonitor>(client, channels);
  std::lock_guard<std::mutex> hold(lock_);
  c->set_trigger(trigger_);
  for (const ChannelKey& k : spectra_)
    if (k.client == client) c->set_spectrum(k.channel, spectrum_);
  std::erase_if(clients_, [](const std::weak_ptr<ClientMonitor>& w) { return w.expired(); });
  clients_.push_back(c);
  return c;
}

std::vector<std::shared_ptr<ClientMonitor>> MonitorHub::clients() const {
  std::vector<std::shared_ptr<ClientMonitor>> live;
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(clients_, [](const std::weak_ptr<ClientMonitor>& w) { return w.expired(); });
  for (auto& w : clients_)
    if (auto c = w.lock()) live.push_back(std::move(c));
  return live;
}

std::vector<ChannelRow> MonitorHub::rows(MonitorClock::time_point now) const {
  std::vector<ChannelRow> out;
  for (auto& c : clients()) c->rows(now, &out);
  return out;
}

bool MonitorHub::trace(const ChannelKey& key, double seconds, size_t columns,
                       TraceView* out) const {
  auto c = client(key.client);
  return c && c->trace(key.channel, seconds, columns, out);
}

std::shared_ptr<ClientMonitor> MonitorHub::client(uint64_t id) const {
  for (auto& c : clients())
    if (c->client() == id) return c;
  return nullptr;
}

void MonitorHub::set_trigger(const std::optional<TriggerRequest>& request) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    trigger_ = request;
  }
  for (auto& c : clients()) c->set_trigger(request);
}

void MonitorHub::rearm_trigger() {
  std::optional<TriggerRequest> t;
  {
    std::lock_guard<std::mutex> hold(lock_);
    t = trigger_;
  }
  if (!t) return;
  if (auto c = client(t->source.client)) c->rearm_trigger();
}

ScopeView MonitorHub::scope(const std::vector<ChannelKey>& keys, double seconds,
                            size_t columns) const {
  ScopeView view;
  std::optional<TriggerRequest> t;
  {
    std::lock_guard<std::mutex> hold(lock_);
    t = trigger_;
  }
  std::optional<ClientMonitor::Anchor> anchor;
  if (t) {
    ScopeWindow window;
    ClientMonitor::Anchor a;
    auto source = client(t->source.client);
    if (source && source->trigger_window(t->source.channel, &window, &a)) {
      view.triggerOn = true;
      view.state = window.state;
      view.level = t->settings.level;
      view.triggerShare = a.pre;
      TraceView unit;
      if (source->trace(t->source.channel, seconds, 1, &unit)) view.sourceUnit = unit.unit;
      // Free-running shows the newest span, as with no trigger.
      if (window.state != ScopeWindow::State::FreeRunning) anchor = a;
      view.captured = anchor && a.capture;
    }
  }
  for (const ChannelKey& k : keys) {
    auto c = client(k.client);
    TraceView trace;
    if (c && (anchor ? c->trace_at(k.channel, *anchor, seconds, columns, &trace)
                     : c->trace(k.channel, seconds, columns, &trace)))
      view.traces.push_back(std::move(trace));
  }
  return view;
}

void MonitorHub::set_spectra(const std::vector<ChannelKey>& keys, const SpectrumRequest& request) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    spectra_ = keys;
    spectrum_ = request;
  }
  for (auto& c : clients())
    for (size_t i = 0; i < c->channel_count(); ++i) {
      const ChannelKey k{c->client(), static_cast<int32_t>(i)};
      const bool on = std::find(keys.begin(), keys.end(), k) != keys.end();
      c->set_spectrum(k.channel, on ? std::optional<SpectrumRequest>(request) : std::nullopt);
    }
}

bool MonitorHub::spectrum(const ChannelKey& key, uint64_t knownVersion, SpectrumView* out) const {
  auto c = client(key.client);
  return c && c->spectrum(key.channel, knownVersion, out);
}

}  // namespace tarvo::monitor
