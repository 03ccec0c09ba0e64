// Exports of a recording: the frames and channels chosen, their unit, and
// the three writers, each fed a slab of frames at a time from the reader.
#include "recording/export.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "mat5.h"
#include "recording/reader.h"

namespace tarvo::recording {
namespace {

// Frames read at once: the size of a full chunk of a channel, so that each
// read takes whole chunks.
constexpr uint64_t kSlabFrames = 32768;
// Bytes of output gathered before a write.
constexpr size_t kWriteBytes = size_t{1} << 20;
constexpr int64_t kNsPerSecond = 1000000000;

// Reads errno when called, so it has to be used straight after the call that failed.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The output: a new temporary file beside the path, named after it only
// once complete, and removed if it never is.
class Output {
 public:
  // Also runs after publish(), which by then has set fd_ to -1 and emptied temp_, so a named
  // export is left alone. On the early returns of export_recording() it is this that clears the
  // partial file away.
  ~Output() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  bool open(const std::string& path, bool force, std::string* error) {
    path_ = path;
    // An early refusal, before hours of data are read; the name can still be taken later, so
    // publish() tests again when it links.
    if (!force && ::access(path.c_str(), F_OK) == 0) {
      *error = path + " exists (--force replaces it)";
      return false;
    }
    // The directory keeps its slash: "out/a.csv" gives "out/" and "a.csv", and the template
    // "out/.a.csv.part-XXXXXX". The temporary file must be in the target's own directory because
    // neither rename nor link works across file systems.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string name = dir + "." + base + ".part-XXXXXX";
    // mkostemp replaces the six X's inside name itself, so name holds the real path afterwards.
    // temp_ takes it only on success, and the destructor thus never unlinks a name that was not
    // created here.
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
      *error = system_error("cannot create a file beside " + path);
      return false;
    }
    temp_ = name;
    // mkostemp makes the file private; the export gets the mode any new
    // file of the user gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    return true;
  }

  int fd() const { return fd_; }

  // write(2) may take fewer bytes than asked, so the loop goes on from where it stopped, and a
  // call interrupted by a signal is repeated. On failure, part of the data may already be in the
  // file.
  bool write(const void* data, size_t n, std::string* error) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = system_error("cannot write " + path_);
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
      bytes_ += static_cast<uint64_t>(w);
    }
    return true;
  }

  // Gives the file its name: without force, only if the name is still free
  // (a link never replaces a file, so nothing made meanwhile is lost).
  bool publish(bool force, std::string* error) {
    // The size is asked of the file itself because the WAV writer hands fd() to libsndfile, whose
    // writes never pass through write() and so are not in bytes_.
    struct stat st {};
    if (::fstat(fd_, &st) == 0) bytes_ = static_cast<uint64_t>(st.st_size);
    // The data is forced to disk before the file gets its name, so that the final name does not
    // appear on contents that failed to be stored. Close is checked too, as some file systems
    // report write errors only there.
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      *error = system_error("cannot write " + path_);
      return false;
    }
    fd_ = -1;
    // rename replaces an existing file in one step, while link fails with EEXIST. On failure temp_
    // stays set, so the destructor removes the temporary file.
    if (force ? ::rename(temp_.c_str(), path_.c_str()) != 0
              : ::link(temp_.c_str(), path_.c_str()) != 0) {
      *error = errno == EEXIST ? path_ + " exists (--force replaces it)"
                               : system_error("cannot name the export " + path_);
      return false;
    }
    // After link the file has two names, and the temporary one is dropped here. After rename it is
    // already gone.
    if (!force) ::unlink(temp_.c_str());
    temp_.clear();
    return true;
  }

  uint64_t bytes() const { return bytes_; }

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  uint64_t bytes_ = 0;
};

// A channel as exported: where it comes from and how its values are scaled.
struct Column {
  // Points into the reader's own channel list, so the reader must outlive the column.
  // choose_columns() also compares these addresses to find duplicates.
  const ReaderChannel* channel = nullptr;
  std::string unit;    // the unit of the exported values
  double divisor = 1;  // exported = recorded / divisor
};

// What is exported: a device's frames first .. end - 1 and its columns.
struct Selection {
  const ReaderDevice* device = nullptr;
  std::vector<Column> columns;
  uint64_t first = 0;
  uint64_t end = 0;
  int64_t start = 0;  // the time of the device's first frame, ns
  // Cannot wrap below zero after choose_frames() has succeeded, since that refuses an end at or
  // before first.
  uint64_t frames() const { return end - first; }
};

// Divides in double and rounds to float once. A divisor of 1 returns the recorded value untouched.
float scaled(float v, double divisor) {
  return divisor == 1 ? v : static_cast<float>(static_cast<double>(v) / divisor);
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool choose_device(const RecordingReader& reader, const ExportOptions& o, Selection& s,
                   std::string* error) {
  std::vector<std::string> groups;
  for (const ReaderDevice& d : reader.devices()) groups.push_back(d.group);
  // Without a name, a device is taken only when there is no other to confuse it with; otherwise
  // the error lists the groups to choose from.
  if (o.device.empty()) {
    if (groups.size() == 1) {
      s.device = &reader.devices()[0];
      return true;
    }
    *error = groups.empty() ? reader.path() + " holds no device"
                            : reader.path() + " holds several devices (" + join(groups) +
                                  "): choose one with --device";
    return false;
  }
  s.device = reader.device(o.device);
  if (!s.device)
    *error = "no device " + o.device + " in " + reader.path() + " (" + join(groups) + ")";
  return s.device != nullptr;
}

bool choose_columns(const ExportOptions& o, Selection& s, std::vector<std::string>& notes,
                    std::string* error) {
  const ReaderDevice& d = *s.device;
  std::vector<std::string> names = o.channels;
  std::vector<std::string> all;
  for (const ReaderChannel& c : d.channels) all.push_back(c.name);
  // No channels asked for means all of them in the device's order; otherwise the columns follow
  // the order of the request.
  if (names.empty()) names = all;
  if (names.empty()) {
    *error = "device " + d.group + " has no channel";
    return false;
  }
  std::vector<std::string> unscaled, otherUnit;
  for (const std::string& name : names) {
    auto it = std::find_if(d.channels.begin(), d.channels.end(),
                           [&](const ReaderChannel& c) { return c.name == name; });
    if (it == d.channels.end()) {
      *error = "no channel " + name + " in device " + d.group + " (" + join(all) + ")";
      return false;
    }
    if (std::any_of(s.columns.begin(), s.columns.end(),
                    [&](const Column& c) { return c.channel == &*it; })) {
      *error = "channel " + name + " is asked for twice";
      return false;
    }
    Column c{&*it, it->unit, 1};
    // The unit test comes first, so a channel not recorded in mV is never divided, even if it has
    // a sensor. Asking for mV skips the test, and such a channel then keeps its unit without a
    // note.
    if (o.unit != ExportUnit::Mv && it->unit != "mV") {
      otherUnit.push_back(name);
    } else if (o.unit == ExportUnit::V) {
      c.unit = std::string(1, 'V');  // not a literal: GCC 12 warns wrongly of an overlap
      c.divisor = 1000;
    } else if (o.unit == ExportUnit::Eu && it->hasSensor) {
      c.unit = it->sensor.unit;
      // The sensitivity is the number of mV per sensor unit: with a sensitivity of 100, a recorded
      // 250 mV is exported as 2.5.
      c.divisor = it->sensor.sensitivity;
    } else if (o.unit == ExportUnit::Eu) {
      // The column keeps the unit and the divisor of 1 it was made with, so the export goes on in
      // mV and only a note tells the user.
      unscaled.push_back(name);
    }
    s.columns.push_back(std::move(c));
  }
  if (!unscaled.empty()) notes.push_back(join(unscaled) + ": no sensor recorded; exported in mV");
  if (!otherUnit.empty())
    notes.push_back(join(otherUnit) + ": recorded in a unit other than mV; exported as recorded");
  return true;
}

// The frames from o.from to o.to, seconds after the device's first frame:
// from the first frame at or after from to the first after it at or after
// to (times that go back do not end the range early).
bool choose_frames(RecordingReader& reader, const ExportOptions& o, Selection& s,
                   std::string* error) {
  const ReaderDevice& d = *s.device;
  if (d.frames == 0) {
    *error = "device " + d.group + " has no frames";
    return false;
  }
  // Seconds to nanoseconds without overflow: below 9e9 s the product stays under 9e18, and int64_t
  // reaches about 9.22e18. Larger or infinite values become the lowest or highest int64_t by their
  // sign, which acts as no bound or an unreachable one.
  const auto ns = [](double seconds) {
    return std::isfinite(seconds) && std::fabs(seconds) < 9e9
               ? static_cast<int64_t>(std::llround(seconds * 1e9))
               : (seconds < 0 ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max());
  };
  // Written as a negated comparison so that a NaN in either bound is refused as well as equal or
  // reversed ones.
  if (o.from && o.to && !(*o.to > *o.from)) {
    *error = "--to must be after --from";
    return false;
  }
  const int64_t from = o.from ? ns(*o.from) : std::numeric_limits<int64_t>::min();
  const int64_t to = o.to ? ns(*o.to) : std::numeric_limits<int64_t>::max();
  std::vector<int64_t> times(static_cast<size_t>(std::min(kSlabFrames, d.frames)));
  if (!reader.read_times(d, 0, std::span(times.data(), 1), error)) return false;
  s.start = times[0];
  // Both start at the frame count: first is moved once a frame matches, and end stays there when
  // no frame reaches --to.
  s.first = s.end = d.frames;
  bool found = false;
  // The whole device is wanted, so no times need scanning; the loop below is skipped by its last
  // condition.
  if (!o.from && !o.to) {
    s.first = 0;
    found = true;
  }
  // Goes on slab by slab until both ends are known. An end below d.frames means --to was met,
  // since that is always set to the index of an existing frame.
  for (uint64_t at = 0; at < d.frames && !(found && s.end < d.frames) && (o.from || o.to);) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kSlabFrames, d.frames - at));
    if (!reader.read_times(d, at, std::span(times.data(), n), error)) return false;
    for (size_t i = 0; i < n; ++i) {
      const int64_t rel = times[i] - s.start;
      if (!found && rel >= from) {
        found = true;
        s.first = at + i;
      }
      // Tested on the very frame that matched --from too. With frames at 0, 1 and 2 s and a range
      // of 1.2 to 1.5, the frame at 2 s sets both first and end to 2, and the empty range is
      // refused below.
      if (found && rel >= to) {
        s.end = at + i;
        break;
      }
    }
    at += n;
    // With no --to the end is already d.frames, so the remaining times need not be read.
    if (found && !o.to) break;
  }
  if (!found || s.end <= s.first) {
    int64_t last = s.start;
    if (!reader.read_times(d, d.frames - 1, std::span(&last, 1), error)) return false;
    char span[64];
    std::snprintf(span, sizeof span, "%.6f", static_cast<double>(last - s.start) / 1e9);
    *error = "no frames of device " + d.group + " in the time asked for: its " +
             std::to_string(d.frames) + " frames span 0 to " + span + " s";
    return false;
  }
  return true;
}

// Reads frames s.first .. s.end - 1 in slabs: the times when wanted, and the
// values of the columns given, scaled; fn(first, count) then finds them in
// times and values[column index in which].
class Slabs {
 public:
  // Keeps references only: the reader and the selection must outlive this object.
  Slabs(RecordingReader& reader, const Selection& s) : reader_(reader), s_(s) {}
  std::vector<int64_t> times;
  std::vector<std::vector<float>> values;

  // Stops at the first failed read or the first false from fn. A false from fn is passed on as it
  // is, so fn has to fill in the error itself.
  template <typename Fn>
  bool each(bool wantTimes, const std::vector<size_t>& which, std::string* error, Fn&& fn) {
    // An empty list leaves values empty and reads times alone, as the second pass of write_mat()
    // does.
    values.resize(which.size());
    for (uint64_t at = s_.first; at < s_.end;) {
      // The last slab is usually shorter, and the buffers are resized to n so that nothing of the
      // slab before remains in them.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kSlabFrames, s_.end - at));
      if (wantTimes) {
        times.resize(n);
        if (!reader_.read_times(*s_.device, at, times, error)) return false;
      }
      for (size_t k = 0; k < which.size(); ++k) {
        const Column& c = s_.columns[which[k]];
        values[k].resize(n);
        if (!reader_.read_values(*s_.device, *c.channel, at, values[k], error)) return false;
        if (c.divisor != 1)
          for (float& v : values[k]) v = scaled(v, c.divisor);
      }
      if (!fn(at, n)) return false;
      at += n;
    }
    return true;
  }

 private:
  RecordingReader& reader_;
  const Selection& s_;
};

std::vector<size_t> all_columns(const Selection& s) {
  std::vector<size_t> which(s.columns.size());
  for (size_t i = 0; i < which.size(); ++i) which[i] = i;
  return which;
}

// Seconds from ns as "S.NNNNNNNNN", exactly; negative times keep their sign.
char* put_seconds(char* p, int64_t ns) {
  // The sign is written apart because the whole seconds may be 0: -250000000 ns becomes
  // "-0.250000000". The caller provides the room, and no terminating zero is added.
  if (ns < 0) {
    *p++ = '-';
    // The lowest int64_t has no positive counterpart, so negating it would overflow; the highest
    // is used instead, 1 ns off.
    ns = ns == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -ns;
  }
  p = std::to_chars(p, p + 20, ns / kNsPerSecond).ptr;
  *p++ = '.';
  int64_t frac = ns % kNsPerSecond;
  // Filled from the last digit to the first, which keeps leading zeros: 5 ns gives "000000005".
  for (int i = 8; i >= 0; --i) {
    p[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return p + 9;
}

// ISO 8601 UTC to the nanosecond; the date and time of day are made once
// per second.
class IsoTimes {
 public:
  char* put(char* p, int64_t ns) {
    int64_t second = ns / kNsPerSecond, frac = ns % kNsPerSecond;
    // Division truncates towards zero, so times before 1970 need the second below: -1 ns gives
    // second 0 and fraction -1, which become second -1 and fraction 999999999, that is
    // 1969-12-31T23:59:59.999999999Z.
    if (frac < 0) {
      frac += kNsPerSecond;
      --second;
    }
    // Second 0 is a real time as well as the initial value of second_, so an empty prefix_ is what
    // marks that no text has been made yet.
    if (second != second_ || prefix_ == 0) {
      second_ = second;
      const time_t t = static_cast<time_t>(second);
      struct tm tm {};
      ::gmtime_r(&t, &tm);
      prefix_ = std::strftime(text_, sizeof text_, "%Y-%m-%dT%H:%M:%S.", &tm);
    }
    std::memcpy(p, text_, prefix_);
    p += prefix_;
    for (int i = 8; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p[9] = 'Z';
    return p + 10;
  }

 private:
  int64_t second_ = 0;
  size_t prefix_ = 0;
  char text_[48] = {};
};

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool write_csv(Output& out, RecordingReader& reader, const Selection& s,
               const ExportProgress& progress, std::string* error) {
  std::string head = "time,seconds";
  for (const Column& c : s.columns) {
    head += ',';
    head += csv_field(c.channel->name + " (" + c.unit + ")");
  }
  head += "\n";
  if (!out.write(head.data(), head.size(), error)) return false;
  // A line: the two times (at most 31 + 22 bytes) and each value (at most
  // 16 bytes in its shortest form) with its separator.
  const size_t line = 64 + 18 * s.columns.size();
  // The buffer is emptied as soon as it holds kWriteBytes, so a line starts before that mark and
  // the extra room takes it whole. The code that fills a line checks no bounds, so a longer line
  // format needs a larger allowance.
  std::vector<char> buffer(kWriteBytes + line);
  size_t used = 0;
  IsoTimes iso;
  Slabs slabs(reader, s);
  return slabs.each(true, all_columns(s), error, [&](uint64_t at, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char* p = buffer.data() + used;
      p = iso.put(p, slabs.times[i]);
      *p++ = ',';
      // Counted from the device's first frame, not the first one exported: an export from 10 s on
      // starts near 10, not 0.
      p = put_seconds(p, slabs.times[i] - s.start);
      for (const std::vector<float>& column : slabs.values) {
        *p++ = ',';
        const float v = column[i];
        // to_chars would write "nan" or "-nan"; this gives one spelling.
        if (std::isnan(v)) {
          std::memcpy(p, "NaN", 3);
          p += 3;
        } else {
          // The shortest text that reads back as the same float.
          p = std::to_chars(p, p + 16, v).ptr;
        }
      }
      *p++ = '\n';
      used = static_cast<size_t>(p - buffer.data());
      if (used >= kWriteBytes) {
        if (!out.write(buffer.data(), used, error)) return false;
        used = 0;
      }
    }
    if (progress) progress(at + n - s.first, s.frames());
    // The last slab also writes what is left in the buffer; nothing after each() would do it.
    if (at + n == s.end && used > 0) return out.write(buffer.data(), used, error);
    return true;
  });
}

// A WAV file holds an unbroken stream at one rate: a gap inside the frames
// is refused, naming the pieces that can be exported apart.
bool wav_refusal(const Selection& s, std::string* error) {
  // Returns true when the selection can be written as WAV, and false with the error set when it
  // cannot.
  const ReaderDevice& d = *s.device;
  const double rate = d.samplingFrequency;
  // The first test is negated to catch NaN as well. The others keep the rate a whole number that
  // fits libsndfile's int field.
  if (!(rate >= 1) || rate > std::numeric_limits<int>::max() || rate != std::floor(rate)) {
    *error = "device " + d.group + " has a sampling frequency WAV cannot hold (" +
             std::to_string(rate) + " Hz)";
    return false;
  }
  for (const ReaderGap& g : d.gaps) {
    // Only a gap strictly inside the range breaks the stream. With a gap at frame 5000, both the
    // frames before 5000 and those from 5000 on pass.
    if (g.firstFrame <= s.first || g.firstFrame >= s.end) continue;
    *error = "a WAV file holds an unbroken stream, and the frames asked for have a gap at frame " +
             std::to_string(g.firstFrame) + " (" + std::to_string(g.framesMissing) +
             " frames missing): export the parts before and after it apart (--to, --from)";
    return false;
  }
  if (s.columns.size() > 1024) {
    *error = "a WAV file holds at most 1024 channels";
    return false;
  }
  return true;
}

bool write_wav(Output& out, RecordingReader& reader, const Selection& s,
               const ExportProgress& progress, std::string* error) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(s.device->samplingFrequency);
  info.channels = static_cast<int>(s.columns.size());
  // RF64 falls back to a plain WAV header whenever the data fits in one
  // (under 4 GiB), so only exports that need it are RF64.
  info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
  // SF_FALSE leaves the descriptor open when libsndfile closes its handle; Output still needs it
  // to sync the file and read its size.
  SNDFILE* f = sf_open_fd(out.fd(), SFM_WRITE, &info, SF_FALSE);
  if (!f) {
    *error = std::string("cannot write WAV: ") + sf_strerror(nullptr);
    return false;
  }
  sf_command(f, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  std::vector<float> frames;
  Slabs slabs(reader, s);
  bool ok = slabs.each(false, all_columns(s), error, [&](uint64_t at, size_t n) {
    const size_t channels = slabs.values.size();
    frames.resize(n * channels);
    // Turns one array per channel into interleaved frames: with two channels, frame 3 of channel 1
    // goes to index 3 * 2 + 1 = 7.
    for (size_t c = 0; c < channels; ++c)
      for (size_t i = 0; i < n; ++i) frames[i * channels + c] = slabs.values[c][i];
    if (sf_writef_float(f, frames.data(), static_cast<sf_count_t>(n)) !=
        static_cast<sf_count_t>(n)) {
      *error = std::string("cannot write WAV: ") + sf_strerror(f);
      return false;
    }
    if (progress) progress(at + n - s.first, s.frames());
    return true;
  });
  // Closed even after a failed slab, to free the handle. Closing completes the header, so its
  // failure fails the export, but an earlier error keeps its own message.
  if (sf_close(f) != 0 && ok) {
    *error = "cannot write WAV: the file could not be finished";
    ok = false;
  }
  return ok;
}

// The fields of each channel's struct, in this order.
const std::vector<std::string> kMatFields = {"values",
                                             "times",
                                             "unit",
                                             "name",
                                             "sensor",
                                             "sensor_unit",
                                             "sensor_sensitivity",
                                             "sampling_frequency",
                                             "start_time"};

// The small fields after values and times, encoded.
std::vector<uint8_t> mat_small_fields(const Selection& s, const Column& c,
                                      const std::string& startTime) {
  // The order here must match kMatFields from "unit" on, since the fields' names are written apart
  // from their contents. A channel without a sensor still writes its sensor fields, as empty text
  // and NaN.
  std::vector<uint8_t> b;
  const ReaderChannel& ch = *c.channel;
  mat5::char_field(b, c.unit);
  mat5::char_field(b, ch.longName);
  mat5::char_field(b, ch.hasSensor ? ch.sensor.label : "");
  mat5::char_field(b, ch.hasSensor ? ch.sensor.unit : "");
  mat5::double_field(
      b, ch.hasSensor ? ch.sensor.sensitivity : std::numeric_limits<double>::quiet_NaN());
  // The channel's own rate where it has one, otherwise the device's.
  mat5::double_field(b,
                     ch.samplingFrequency > 0 ? ch.samplingFrequency : s.device->samplingFrequency);
  mat5::char_field(b, startTime);
  return b;
}

std::string iso_time(int64_t ns) {
  char text[48];
  IsoTimes iso;
  *iso.put(text, ns) = 0;
  return text;
}

uint64_t mat_field_bytes(const Selection& s, const std::vector<uint8_t>& small) {
  // Goes into the struct's header before any data is written, so it must equal what write_mat()
  // then writes: values, times and the small fields.
  return mat5::numeric_field_bytes(mat5::Numeric::Single, s.frames()) +
         mat5::numeric_field_bytes(mat5::Numeric::Double, s.frames()) + small.size();
}

bool mat_refusal(const Selection& s, std::string* error) {
  // Returns true when each column fits in a MAT 5 variable. It runs before the output is created,
  // so an export that is too large fails without reading the values.
  const std::string start = iso_time(s.start);
  for (const Column& c : s.columns) {
    const std::string& name = c.channel->name;
    if (name.size() > mat5::kMostNameBytes) {
      *error = "channel " + name + ": MAT 5 names hold at most 63 bytes";
      return false;
    }
    const uint64_t bytes =
        mat5::struct_bytes(name, kMatFields, mat_field_bytes(s, mat_small_fields(s, c, start)));
    if (bytes > mat5::kMostVariableBytes) {
      // Scales the frame count by the limit over the actual size, an estimate because the headers
      // do not shrink with the frames. At 4 bytes a value and 8 a time, 2 GiB holds about 179
      // million frames.
      const uint64_t most = s.frames() * mat5::kMostVariableBytes / bytes;
      *error = "channel " + name + ": " + std::to_string(s.frames()) + " frames make a MAT 5 " +
               "variable of " + std::to_string(bytes) + " bytes, and MAT 5 holds at most 2 GiB " +
               "per variable (about " + std::to_string(most) +
               " frames): export fewer with --from and --to";
      return false;
    }
  }
  return true;
}

bool write_mat(Output& out, RecordingReader& reader, const Selection& s,
               const ExportProgress& progress, std::string* error) {
  std::vector<uint8_t> head;
  mat5::file_header(head, "MATLAB 5.0 MAT-file, exported from a Tarvo recording by tarvo-cli");
  if (!out.write(head.data(), head.size(), error)) return false;
  const std::string start = iso_time(s.start);
  // Each column passes over the frames twice, once for values and once for times, and progress
  // counts both.
  const uint64_t all = 2 * s.frames() * s.columns.size();
  uint64_t done = 0;
  const uint8_t zeros[8] = {};
  Slabs slabs(reader, s);
  std::vector<double> seconds;
  // One struct per channel, written straight through in the order of kMatFields. Sizes are
  // declared ahead of the data, so a field added or moved here must change in mat_small_fields()
  // or mat_field_bytes() too.
  for (size_t k = 0; k < s.columns.size(); ++k) {
    const Column& c = s.columns[k];
    const std::vector<uint8_t> small = mat_small_fields(s, c, start);
    head.clear();
    mat5::struct_header(head, c.channel->name, kMatFields, mat_field_bytes(s, small));
    mat5::numeric_field_header(head, mat5::Numeric::Single, s.frames());
    if (!out.write(head.data(), head.size(), error)) return false;
    // Only column k is read, so it is found at values[0], not values[k].
    const bool values = slabs.each(false, {k}, error, [&](uint64_t, size_t n) {
      done += n;
      if (progress) progress(done, all);
      return out.write(slabs.values[0].data(), n * sizeof(float), error);
    });
    head.clear();
    mat5::numeric_field_header(head, mat5::Numeric::Double, s.frames());
    // MAT 5 elements end on 8-byte boundaries: 3 floats take 12 bytes and need 4 of padding. The
    // doubles that follow always fill whole 8-byte units.
    if (!values ||
        !out.write(zeros, mat5::numeric_padding(mat5::Numeric::Single, s.frames()), error) ||
        !out.write(head.data(), head.size(), error))
      return false;
    // The times are read again for each channel, because each struct carries its own copy and
    // nothing larger than a slab is kept in memory.
    const bool times = slabs.each(true, {}, error, [&](uint64_t, size_t n) {
      seconds.resize(n);
      for (size_t i = 0; i < n; ++i)
        seconds[i] = static_cast<double>(slabs.times[i] - s.start) / 1e9;
      done += n;
      if (progress) progress(done, all);
      return out.write(seconds.data(), n * sizeof(double), error);
    });
    if (!times || !out.write(small.data(), small.size(), error)) return false;
  }
  return true;
}

}  // namespace

ExportOutcome export_recording(const ExportOptions& o, const ExportProgress& progress) {
  ExportOutcome r;
  std::unique_ptr<RecordingReader> reader = RecordingReader::open(o.input, &r.error);
  if (!reader) return r;
  Selection s;
  // The order matters: columns and frames are both looked up in the device chosen first, and the
  // first failure stops the chain with its error set.
  if (!choose_device(*reader, o, s, &r.error) || !choose_columns(o, s, r.notes, &r.error) ||
      !choose_frames(*reader, o, s, &r.error))
    return r;
  // Both refusals come before the output is opened, so a refused export creates no file.
  if (o.format == ExportFormat::Wav && !wav_refusal(s, &r.error)) return r;
  if (o.format == ExportFormat::Mat && !mat_refusal(s, &r.error)) return r;
  // With --force the export would take the recording's own name.
  struct stat in {
  }, at{};
  // Device and inode are compared rather than paths, which also catches a link or another spelling
  // of the same file. An output that does not exist yet fails stat and passes.
  if (::stat(o.input.c_str(), &in) == 0 && ::stat(o.output.c_str(), &at) == 0 &&
      in.st_dev == at.st_dev && in.st_ino == at.st_ino) {
    r.error = o.output + " is the recording itself";
    return r;
  }
  Output out;
  if (!out.open(o.output, o.force, &r.error)) return r;
  bool ok = false;
  switch (o.format) {
    case ExportFormat::Csv:
      ok = write_csv(out, *reader, s, progress, &r.error);
      break;
    case ExportFormat::Wav:
      ok = write_wav(out, *reader, s, progress, &r.error);
      break;
    case ExportFormat::Mat:
      ok = write_mat(out, *reader, s, progress, &r.error);
      break;
  }
  // Only a complete export gets its name; on failure, out removes the temporary file as it goes
  // out of scope.
  if (!ok || !out.publish(o.force, &r.error)) return r;
  r.ok = true;
  r.frames = s.frames();
  // Read after publish(), which sets the count to the file's final size.
  r.bytes = out.bytes();
  return r;
}

}  // namespace tarvo::recording
