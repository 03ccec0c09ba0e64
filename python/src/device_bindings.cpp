// tarvo.Device, tarvo.Stream, tarvo.Block and tarvo.Health: the device link
// for scripts. Every call that waits on the network runs without the
// interpreter's lock; its result is turned into an exception afterwards.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <uv.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "arguments.h"
#include "bindings.h"
#include "device.h"
#include "errors.h"
#include "latest_ring.h"
#include "link/commands.h"
#include "link/port_holder.h"
#include "link/wire.h"
#include "sensors/sensors.h"
#include "stream_feed.h"

using tarvo::bridge::SampleQueue;
using tarvo::settings::BuildServerChannels;
using tarvo::settings::kChannelsPerModule;
using tarvo::settings::kMaxChannels;
using tarvo::settings::kMaxModules;
using tarvo::settings::ServerChannelArray;
using tarvo::settings::SettingsField;
using tarvo::settings::SettingsResult;
using tarvo::settings::UnstorableField;
using tarvo::settings::UnstorableFieldText;

namespace py = pybind11;

namespace tarvo::python {
namespace {

// How long the stream waits without the interpreter's lock before it looks
// for Ctrl-C, in milliseconds.
constexpr auto kPoll = std::chrono::milliseconds(100);
// Longest text one message carries: a text command with its reference (4
// bytes) and terminating zero; a file name with the 8-byte fixed part of its
// open message. Longer ones would go out empty.
constexpr std::size_t kMaxCommandBytes = tarvo::link::wire::kMaxBuiltPayload - 4 - 1;
constexpr std::size_t kMaxNameBytes = tarvo::link::wire::kMaxBuiltPayload - 8 - 1;
// The stream's queue holds at least this many seconds of the stream, and
// never less than the window's queue.
constexpr double kQueueSeconds = 1.0;
// Longest stream by seconds of samples: a year, well inside 64-bit frames.
constexpr double kMaxStreamSeconds = 365.0 * 24 * 3600;
// The stream's reader is woken for this much of it at a time (about 100
// blocks a second): fewer wake-ups and blocks, each still a small share of
// a second.
constexpr double kBatchSeconds = 0.01;
// Most values one read returns: 1 GiB of int32.
constexpr uint64_t kMostReadValues = uint64_t{1} << 28;
// Most values the ring of latest() holds: 256 MiB of int32, about 3 s of
// the top rate (56 channels at 400 kHz), 48 s of 56 channels at 25 kHz.
constexpr std::size_t kMostLatestValues = std::size_t{1} << 26;

// "A1" for channel index 0, "N4" for 55.
std::string short_name(uint32_t channel) {
  return std::string(1, static_cast<char>('A' + channel / kChannelsPerModule)) +
         std::to_string(channel % kChannelsPerModule + 1);
}

void check_text(const std::string& text, std::size_t most, const char* what) {
  if (text.find('\0') != std::string::npos)
    throw py::value_error(std::string(what) + " holds a zero byte");
  if (text.size() > most)
    throw py::value_error(std::string(what) + " has " + std::to_string(text.size()) +
                          " bytes; one message carries at most " + std::to_string(most));
}

// Runs request(device), which may block for its time-out, on a thread of
// its own, and waits for it in slices of kPoll without the interpreter's
// lock, looking for signals between them: Ctrl-C raises KeyboardInterrupt
// at once. A link request cannot be called off, so an abandoned one ends on
// its thread, keeping the device until then.
template <typename Request>
auto interruptible(const std::shared_ptr<Device>& device, Request request) {
  using Result = decltype(request(*device));
  auto task = std::make_shared<std::packaged_task<Result()>>(
      [device, request] { return request(*device); });
  std::future<Result> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  for (;;) {
    {
      py::gil_scoped_release unlocked;
      if (done.wait_for(kPoll) == std::future_status::ready) break;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  return done.get();
}

// What the stream's values are: the enabled channels of the settings the
// stream started with, their short names, millivolts per unit of each, and
// the sensor on each as the sensor table said then (mV per sensor unit, 0
// where none is set, and the unit: mV where none is).
struct Layout {
  std::vector<uint32_t> channels;
  std::vector<std::string> names;
  std::vector<double> millivolts;
  std::vector<double> sensor_millivolts;
  std::vector<std::string> units;
  uint32_t frequency = 0;
};

// Stream health since the stream started.
struct Health {
  uint64_t messages = 0;
  uint64_t values = 0;
  uint64_t gaps = 0;
  uint64_t repeats = 0;
  // Counted by the stream's own feed, not by the link, so it needs no starting figure subtracted.
  uint64_t dropped = 0;
};

// The health of a device's stream since start, and the values its sink dropped.
Health since(const LinkStreamHealth& start, const LinkStreamHealth& now, uint64_t dropped) {
  return {now.messages - start.messages, now.values - start.values, now.gaps - start.gaps,
          now.repeats - start.repeats, dropped};
}

// values as a numpy array of frames of width values, without a copy; the
// storage goes back to pool (when given) once the array is gone.
py::array_t<int32_t> frames_array(std::vector<int32_t>&& values, std::size_t width,
                                  const std::shared_ptr<BufferPool>& pool) {
  struct Owned {
    std::vector<int32_t> values;
    std::shared_ptr<BufferPool> pool;
  };
  const auto frames = static_cast<py::ssize_t>(values.size() / width);
  auto* owned = new Owned{std::move(values), pool};
  py::capsule release(owned, [](void* p) {
    std::unique_ptr<Owned> done(static_cast<Owned*>(p));
    if (done->pool) done->pool->give(std::move(done->values));
  });
  return py::array_t<int32_t>({frames, static_cast<py::ssize_t>(width)}, owned->values.data(),
                              release);
}

// Nanoseconds since 1970 as numpy's datetime64[ns].
py::object datetime64(int64_t ns) {
  return py::module_::import("numpy").attr("datetime64")(ns, "ns");
}

struct Block {
  py::array_t<int32_t> values;
  uint64_t stamp = 0;
  uint32_t sequence = 0;
  uint64_t first_frame = 0;
  int64_t host_ns = 0;   // arrival of the first frame, host's clock
  int64_t start_ns = 0;  // arrival of the stream's first frame
  Health health;
  std::shared_ptr<const Layout> layout;

  // frames of layout, their storage going back to pool (when given) after.
  static Block of(Frames&& frames, std::shared_ptr<const Layout> layout,
                  const std::shared_ptr<BufferPool>& pool) {
    Block out;
    out.values = frames_array(std::move(frames.values), layout->channels.size(), pool);
    out.stamp = frames.stamp;
    out.sequence = frames.sequence;
    out.first_frame = frames.first_frame;
    out.host_ns = frames.host_ns;
    out.start_ns = frames.start_ns;
    out.layout = std::move(layout);
    return out;
  }

  // The values times each column's factor[c].
  py::array_t<double> scaled(const std::vector<double>& factor) const {
    const auto frames = values.shape(0);
    const auto width = values.shape(1);
    py::array_t<double> out({frames, width});
    auto in = values.unchecked<2>();
    auto to = out.mutable_unchecked<2>();
    for (py::ssize_t f = 0; f < frames; ++f)
      for (py::ssize_t c = 0; c < width; ++c)
        to(f, c) = static_cast<double>(in(f, c)) * factor[static_cast<std::size_t>(c)];
    return out;
  }
  py::array_t<double> scaled(double factor) const {
    std::vector<double> each = layout->millivolts;
    for (double& f : each) f *= factor;
    return scaled(each);
  }
  // In each channel's sensor unit, in mV where it has no sensor.
  py::array_t<double> in_units() const {
    std::vector<double> each = layout->millivolts;
    for (std::size_t c = 0; c < each.size(); ++c)
      if (layout->sensor_millivolts[c] > 0) each[c] /= layout->sensor_millivolts[c];
    return scaled(each);
  }
};

class Stream {
 public:
  Stream(py::object owner, Device& device, std::shared_ptr<StreamFeed> feed,
         std::shared_ptr<const Layout> layout, std::optional<uint64_t> frames,
         std::optional<uint64_t> blocks, LinkStreamHealth start)
      : owner_(std::move(owner)),
        device_(device),
        feed_(std::move(feed)),
        layout_(std::move(layout)),
        frames_left_(frames),
        blocks_left_(blocks),
        start_(start),
        last_(start) {}
  ~Stream() {
    if (done_) return;
    py::gil_scoped_release unlocked;
    device_.stop_stream(feed_);
  }

  Block next() {
    if (done_) throw py::stop_iteration();
    for (;;) {
      StreamFeed::Take take;
      {
        py::gil_scoped_release unlocked;
        feed_->wait(kPoll);
        take = feed_->take();
      }
      if (PyErr_CheckSignals() != 0) {
        stop();
        throw py::error_already_set();
      }
      if (!take.values.empty()) return block(std::move(take));
      feed_->pool()->give(std::move(take.values));
      if (take.lost != LINK_LOST_NONE) {
        stop();
        raise_lost(take.lost);
      }
      if (take.ended) {
        done_ = true;
        raise_link(LINK_ERR_CLOSED, "stream", device_.lost());
      }
    }
  }

  void stop() {
    if (done_) return;
    // Set before the interpreter's lock is released, so another Python thread that calls stop
    // meanwhile returns at once instead of stopping twice.
    done_ = true;
    py::gil_scoped_release unlocked;
    device_.stop_stream(feed_);
  }

  Health health() {
    const LinkStreamHealth now = device_.health();
    // A closed link reports nothing; its last figures stand.
    if (now.messages >= last_.messages) last_ = now;
    return since(start_, last_, feed_->dropped());
  }

  const Layout& layout() const { return *layout_; }
  bool done() const { return done_; }

 private:
  Block block(StreamFeed::Take take) {
    const std::size_t width = layout_->channels.size();
    uint64_t frames = take.values.size() / width;
    if (frames_left_) {
      frames = std::min(frames, *frames_left_);
      *frames_left_ -= frames;
      take.values.resize(frames * width);
    }
    Block out = Block::of(std::move(take), layout_, feed_->pool());
    if (blocks_left_) --*blocks_left_;
    if ((frames_left_ && *frames_left_ == 0) || (blocks_left_ && *blocks_left_ == 0)) stop();
    out.health = health();
    return out;
  }

  py::object owner_;  // the Device object: keeps device_ alive
  Device& device_;
  std::shared_ptr<StreamFeed> feed_;
  std::shared_ptr<const Layout> layout_;
  std::optional<uint64_t> frames_left_;
  std::optional<uint64_t> blocks_left_;
  LinkStreamHealth start_;
  LinkStreamHealth last_;
  bool done_ = false;
};

class PyDevice {
 public:
  PyDevice(const std::string& host, double timeout) {
    if (!std::isfinite(timeout) || timeout <= 0 || timeout > 3600)
      throw py::value_error("timeout must be above 0 and at most 3600 seconds");
    OpenFailure why;
    {
      py::gil_scoped_release unlocked;
      device_ = Device::open(
          host, std::chrono::milliseconds(std::llround(timeout * 1000)), kPoll,
          [] {
            py::gil_scoped_acquire locked;
            return PyErr_CheckSignals() != 0;
          },
          why);
    }
    if (!device_) {
      // Ctrl-C: its KeyboardInterrupt is set, on its own.
      if (why.interrupted) throw py::error_already_set();
      if (why.notAddress) raise_open(0, host + " is not a dotted-decimal IPv4 address");
      if (why.timedOut) raise_open(0, "cannot connect to " + host + ": no answer in time");
      raise_open(why.status, "cannot connect to " + host,
                 why.status == UV_EADDRINUSE ? link::udp_port_taken_text(LINK_DATAGRAM_PORT)
                                             : std::string());
    }
    // As the window does: the link counts as a device's only once its
    // conf.xml has been read and is a Tarvo's.
    try {
      serial_ = read_settings().serial;
    } catch (...) {
      // Closing waits for the link's thread: not with the interpreter's lock.
      py::gil_scoped_release unlocked;
      device_.reset();
      throw;
    }
  }
  ~PyDevice() {
    py::gil_scoped_release unlocked;
    device_.reset();
  }

  void close() {
    {
      py::gil_scoped_release unlocked;
      device_->close();
    }
    // The close stopped the background stream of latest() as any other.
    ring_.reset();
  }

  py::bytes get_file(const std::string& name, int64_t max_bytes) {
    check_text(name, kMaxNameBytes, "the file name");
    if (max_bytes < 0) throw py::value_error("max_bytes must not be negative");
    const auto bound = static_cast<std::size_t>(max_bytes);
    const link::Loaded loaded =
        interruptible(device_, [name, bound](Device& d) { return d.load_file(name, bound); });
    if (loaded.capped)
      check(loaded.result, "get_file " + name + ": the file is larger than max_bytes (" +
                               std::to_string(max_bytes) + " bytes)");
    check(loaded.result, "get_file " + name);
    return py::bytes(loaded.text);
  }

  void put_file(const std::string& name, const py::buffer& data) {
    check_text(name, kMaxNameBytes, "the file name");
    const py::buffer_info info = data.request();
    if (!PyBuffer_IsContiguous(info.view(), 'C')) throw py::value_error("data must be contiguous");
    const std::string_view bytes(static_cast<const char*>(info.ptr),
                                 static_cast<std::size_t>(info.size * info.itemsize));
    int32_t result;
    {
      py::gil_scoped_release unlocked;
      result = device_->store_file(name, bytes);
    }
    check(result, "put_file " + name);
  }

  void delete_file(const std::string& name) {
    check_text(name, kMaxNameBytes, "the file name");
    int32_t result;
    {
      py::gil_scoped_release unlocked;
      result = device_->delete_file(name);
    }
    check(result, "delete_file " + name);
  }

  py::str query(const std::string& text) {
    check_text(text, kMaxCommandBytes, "the command");
    const link::Reply reply = interruptible(device_, [text](Device& d) { return d.query(text); });
    check(reply.result, "query");
    return text_from_device(reply.text);
  }

  py::str test_signal(const py::object& module, const std::string& mode) {
    const std::optional<tarvo::link::cmd::TestSignal> signal =
        tarvo::link::cmd::parse_test_signal(mode);
    if (!signal) throw py::value_error("mode must be off, sqr, short or neg");
    return query(tarvo::link::cmd::test_command(module_index(module), *signal));
  }

  Settings read_settings() {
    const SettingsRead read = interruptible(device_, [](Device& d) { return d.read_settings(); });
    return accepted(read, "reading conf.xml");
  }

  Settings apply(const Settings& edited) {
    // Nothing is sent for settings that would cut the device off.
    if (const SettingsField field = UnstorableField(edited.read, edited.settings);
        field != SettingsField::None)
      throw py::value_error(UnstorableFieldText(field, edited.settings));
    ApplyOutcome outcome;
    {
      py::gil_scoped_release unlocked;
      outcome = device_->apply(edited.settings);
    }
    if (outcome.stored) check(outcome.storeResult, "storing conf.xml");
    Settings device =
        accepted(outcome.readBack, outcome.stored ? "reading conf.xml back" : "reading conf.xml");
    if (!(device.settings == edited.settings)) raise_mismatch(py::cast(edited), py::cast(device));
    return device;
  }

  std::unique_ptr<Stream> stream(py::object self, const std::optional<double>& seconds,
                                 const std::optional<uint64_t>& blocks) {
    if (seconds && (!std::isfinite(*seconds) || *seconds <= 0 || *seconds > kMaxStreamSeconds))
      throw py::value_error("seconds must be above 0 and at most a year");
    if (blocks && *blocks == 0) throw py::value_error("blocks must be at least 1");
    std::shared_ptr<const Layout> layout = layout_now();
    std::optional<uint64_t> frames;
    if (seconds) {
      if (layout->frequency == 0)
        throw py::value_error("the device's conf.xml gives no sampling frequency");
      frames =
          std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(*seconds * layout->frequency)));
    }
    std::shared_ptr<StreamFeed> feed = feed_for(*layout);
    const LinkStreamHealth start = start_stream(feed);
    return std::make_unique<Stream>(std::move(self), *device_, std::move(feed), std::move(layout),
                                    frames, blocks, start);
  }

  Block read(uint64_t frames, double timeout) {
    if (frames == 0 || frames > kMostReadValues)
      throw py::value_error("frames must be from 1 to " + std::to_string(kMostReadValues));
    if (!std::isfinite(timeout) || timeout <= 0 || timeout > kMaxStreamSeconds)
      throw py::value_error("timeout must be above 0 and at most a year");
    std::shared_ptr<const Layout> layout = layout_now();
    const std::size_t width = layout->channels.size();
    if (frames * width > kMostReadValues)
      throw py::value_error("frames of " + std::to_string(width) + " channels: at most " +
                            std::to_string(kMostReadValues / width));
    Block out;
    out.layout = layout;
    out.values =
        py::array_t<int32_t>({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(width)});
    int32_t* into = out.values.mutable_data();
    std::shared_ptr<StreamFeed> feed = feed_for(*layout);
    const LinkStreamHealth start = start_stream(feed);
    Running running(*device_, feed);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<double>(timeout));
    uint64_t filled = 0;
    while (filled < frames) {
      StreamFeed::Take take;
      {
        py::gil_scoped_release unlocked;
        feed->wait(kPoll);
        take = feed->take();
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      const uint64_t got = take.values.size() / width;
      if (got > 0) {
        // Frames went missing inside the read: it starts again after them,
        // so that its frames follow one another.
        if (take.skipped > 0) filled = 0;
        if (filled == 0) {
          out.first_frame = take.first_frame;
          out.host_ns = take.host_ns;
        }
        const uint64_t n = std::min(got, frames - filled);
        std::copy_n(take.values.data(), n * width, into + filled * width);
        filled += n;
        out.start_ns = take.start_ns;
        out.stamp = take.stamp;
        out.sequence = take.sequence;
      }
      feed->pool()->give(std::move(take.values));
      if (filled == frames) break;
      if (take.lost != LINK_LOST_NONE) raise_lost(take.lost);
      if (take.ended) raise_link(LINK_ERR_CLOSED, "read", device_->lost());
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string text = "read: no " + std::to_string(frames) +
                                 " frames in a row came within the timeout (" +
                                 std::to_string(filled) + " so far)";
        PyErr_SetString(PyExc_TimeoutError, text.c_str());
        throw py::error_already_set();
      }
    }
    running.stop();
    out.health = since(start, device_->health(), feed->dropped());
    return out;
  }

  Block latest(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMaxStreamSeconds)
      throw py::value_error("seconds must be above 0 and at most a year");
    bool fill = false;
    if (!ring_) {
      std::shared_ptr<const Layout> layout = layout_now();
      if (layout->frequency == 0)
        throw py::value_error("the device's conf.xml gives no sampling frequency");
      const std::size_t width = layout->channels.size();
      const double wanted = std::ceil(seconds * layout->frequency);
      if (wanted * static_cast<double>(width) > static_cast<double>(kMostLatestValues))
        throw py::value_error(
            "latest holds at most " + std::to_string(kMostLatestValues) + " values (" +
            std::to_string(kMostLatestValues / width / layout->frequency) + " s of " +
            std::to_string(width) + " channels at " + std::to_string(layout->frequency) + " Hz)");
      auto ring = std::make_shared<LatestRing>(width, static_cast<std::size_t>(wanted),
                                               static_cast<double>(layout->frequency));
      ring_start_ = start_stream(ring);
      ring_ = std::move(ring);
      ring_layout_ = std::move(layout);
      fill = true;
    }
    const auto frames = static_cast<std::size_t>(std::ceil(seconds * ring_layout_->frequency));
    if (frames > ring_->frames())
      throw py::value_error(
          "latest holds the seconds its first call asked for (" +
          std::to_string(static_cast<double>(ring_->frames()) / ring_layout_->frequency) +
          " s); stop_latest() first to ask for more");
    // The first call waits for the whole span, later ones for any frame;
    // when frames go missing so often that the span never comes whole, the
    // first waits twice the span and a second more, then takes what there is.
    std::size_t need = fill ? frames : 1;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<double>(2 * seconds + 1));
    for (;;) {
      bool ready;
      {
        py::gil_scoped_release unlocked;
        ready = ring_->wait(need, kPoll);
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (ready) break;
      if (need > 1 && std::chrono::steady_clock::now() >= deadline) need = 1;
    }
    Frames copy = ring_->copy(frames);
    // A lost link's ring holds frames that will not be followed: they are
    // not handed out as the latest.
    if (copy.lost != LINK_LOST_NONE) {
      stop_latest();
      raise_lost(copy.lost);
    }
    if (copy.values.empty()) raise_link(LINK_ERR_CLOSED, "latest", device_->lost());
    Block out = Block::of(std::move(copy), ring_layout_, nullptr);
    out.health = since(ring_start_, device_->health(), 0);
    return out;
  }

  void stop_latest() {
    if (!ring_) return;
    std::shared_ptr<LatestRing> ring = std::move(ring_);
    ring_.reset();
    py::gil_scoped_release unlocked;
    device_->stop_stream(ring);
  }

  const std::string& host() const { return device_->host(); }
  uint32_t serial() const { return serial_; }
  bool closed() const { return device_->closed(); }
  py::object lost() const {
    // A null name stands for a link that has no loss to report and becomes None.
    const char* name = link_lost_name(device_->lost());
    return name ? py::object(py::str(name)) : py::object(py::none());
  }

 private:
  // Call with the interpreter's lock held, since a failure becomes a Python exception.
  void check(int32_t result, const std::string& what) const {
    if (result != LINK_OK) raise_link(result, what, device_->lost());
  }

  Settings accepted(const SettingsRead& read, const std::string& what) const {
    check(read.result, what);
    if (read.check != SettingsResult::Ok) raise_settings(read.check);
    return Settings{read.settings, read.serial, read.settings};
  }

  // A module index (0 for A), its letter, or None or -1 for every module.
  static int32_t module_index(const py::object& module) {
    if (module.is_none()) return tarvo::link::cmd::kEveryModule;
    if (py::isinstance<py::str>(module)) {
      const std::string letter = module.cast<std::string>();
      if (letter.size() == 1 && letter[0] >= 'A' &&
          letter[0] < static_cast<char>('A' + kMaxModules))
        return letter[0] - 'A';
      throw py::value_error("module must be a letter from A to N");
    }
    const int64_t index = argument<int64_t>(module, "module", "an index, a letter or None");
    if (index == tarvo::link::cmd::kEveryModule) return tarvo::link::cmd::kEveryModule;
    if (index < 0 || index >= kMaxModules)
      throw py::value_error("module must be from 0 to 13, or -1 for every module");
    return static_cast<int32_t>(index);
  }

  // The channels, names and scales of the stream as conf.xml stands now.
  std::shared_ptr<const Layout> layout_now() {
    const Settings settings = read_settings();
    ServerChannelArray channels;
    float rate = 0;
    uint32_t enabled = 0;
    BuildServerChannels(settings.settings, settings.serial, channels, rate, enabled);
    auto layout = std::make_shared<Layout>();
    layout->frequency = settings.settings.frequency;
    const sensors::Table table = sensor_table();
    for (uint32_t i = 0; i < settings.settings.channelCount && i < kMaxChannels; ++i) {
      if (!channels[i].enabled) continue;
      layout->channels.push_back(i);
      layout->names.push_back(short_name(i));
      layout->millivolts.push_back(channels[i].sensitivity);
      const std::optional<sensors::Sensor> sensor =
          table.find(settings.serial, static_cast<int>(i));
      layout->sensor_millivolts.push_back(sensor ? sensor->sensitivity : 0.0);
      layout->units.push_back(sensor ? sensor->unit : "mV");
    }
    if (layout->channels.empty()) throw py::value_error("no channel of the device is enabled");
    return layout;
  }

  // The sensor table (sensors.json) as it is now; what a damaged file left
  // out is said as a RuntimeWarning.
  static sensors::Table sensor_table() {
    sensors::Table table;
    const std::string path = sensors::default_path();
    if (path.empty()) return table;
    const sensors::Report report = sensors::load(path, table);
    if (report.damaged() &&
        PyErr_WarnEx(PyExc_RuntimeWarning, ("tarvo: " + report.text(path)).c_str(), 1) != 0)
      throw py::error_already_set();
    return table;
  }

  // The queue of a stream of layout: at least kQueueSeconds of it, and never
  // less than the window's; its reader woken for kBatchSeconds of it.
  static std::shared_ptr<StreamFeed> feed_for(const Layout& layout) {
    const std::size_t width = layout.channels.size();
    const auto capacity =
        std::max<std::size_t>(SampleQueue::kDefaultCapacity,
                              static_cast<std::size_t>(kQueueSeconds * layout.frequency) * width);
    const std::size_t batch = static_cast<std::size_t>(kBatchSeconds * layout.frequency) * width;
    return std::make_shared<StreamFeed>(width, capacity, batch, layout.frequency);
  }

  // Starts the stream into sink; the link's health at its start.
  LinkStreamHealth start_stream(const std::shared_ptr<StreamSink>& sink) {
    int32_t result;
    LinkStreamHealth start{};
    {
      py::gil_scoped_release unlocked;
      start = device_->health();
      result = device_->start_stream(sink);
    }
    check(result, "stream");
    return start;
  }

  // A stream that is stopped when it goes out of scope, however it does.
  class Running {
   public:
    Running(Device& device, std::shared_ptr<StreamSink> sink)
        : device_(device), sink_(std::move(sink)) {}
    ~Running() { stop(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    void stop() {
      if (!sink_) return;
      py::gil_scoped_release unlocked;
      device_.stop_stream(sink_);
      sink_.reset();
    }

   private:
    Device& device_;
    std::shared_ptr<StreamSink> sink_;
  };

  // Shared with a request abandoned to Ctrl-C until it ends.
  std::shared_ptr<Device> device_;
  uint32_t serial_ = 0;
  // The background stream of latest(), while it runs.
  std::shared_ptr<LatestRing> ring_;
  std::shared_ptr<const Layout> ring_layout_;
  LinkStreamHealth ring_start_{};
};

}  // namespace

void add_device(py::module_& module) {
  py::class_<Health>(module, "Health", "How a stream has fared since it started.")
      .def_readonly("messages", &Health::messages, "Sample messages delivered by the link.")
      .def_readonly("values", &Health::values, "Values delivered with them.")
      .def_readonly("gaps", &Health::gaps,
                    "Sample messages missing between sequence numbers (lost on the way).")
      .def_readonly("repeats", &Health::repeats,
                    "Sample messages dropped as repeats of the one before.")
      .def_readonly("dropped", &Health::dropped,
                    "Values dropped because the script fell behind, whole frames at a time.")
      .def("__repr__", [](const Health& h) {
        return "Health(messages " + std::to_string(h.messages) + ", values " +
               std::to_string(h.values) + ", gaps " + std::to_string(h.gaps) + ", repeats " +
               std::to_string(h.repeats) + ", dropped " + std::to_string(h.dropped) + ")";
      });

  py::class_<Block>(module, "Block",
                    "Whole frames of a stream, as they came: one row per frame (one sample of\n"
                    "every enabled channel), consecutive in the stream.")
      .def_readonly(
          "values", &Block::values,
          "numpy int32 array of shape (frames, channels): one row per frame, one column per\n"
          "enabled channel in channel order (see channels). The link's values: 16-bit samples\n"
          "as 0..65535, 24-bit samples times 256, 32-bit samples as they are.")
      .def_readonly("stamp", &Block::stamp,
                    "The device's time stamp as of the last frame: the latest ST message's\n"
                    "value, in the device's own unit (the link gives it none; tarvo-sim counts\n"
                    "frames). host_time is the host's clock.")
      .def_readonly("sequence", &Block::sequence,
                    "Sequence number of the last sample message taken.")
      .def_readonly(
          "first_frame", &Block::first_frame,
          "Index of the block's first frame in the stream: frames before it since the stream\n"
          "started, with those missing (sample messages lost on the way, frames cut by them)\n"
          "and those dropped counted. A block never spans missing frames.")
      .def_property_readonly(
          "host_time", [](const Block& b) { return static_cast<double>(b.host_ns) / 1e9; },
          "When the block's first frame arrived: the host's clock, seconds since 1970 (UTC).\n"
          "Frame k of the block is at about host_time + k / frequency.")
      .def_property_readonly(
          "host_datetime", [](const Block& b) { return datetime64(b.host_ns); },
          "host_time as numpy.datetime64 (ns, UTC).")
      .def_property_readonly(
          "start_time", [](const Block& b) { return static_cast<double>(b.start_ns) / 1e9; },
          "When the stream's first frame arrived: the host's clock, seconds since 1970 (UTC).")
      .def_readonly("health", &Block::health, "The stream's health as of this block.")
      .def_property_readonly(
          "channels", [](const Block& b) { return b.layout->channels; },
          "Channel index of each column (0 is A1).")
      .def_property_readonly(
          "channel_names", [](const Block& b) { return b.layout->names; },
          "Short name of each column's channel: \"A1\" to \"N4\".")
      .def_property_readonly(
          "frequency", [](const Block& b) { return b.layout->frequency; },
          "Frames per second (Hz), of each channel.")
      .def(
          "to_millivolts", [](const Block& b) { return b.scaled(1.0); },
          "The values in millivolts at the input (float64): value * resolution / gain.")
      .def(
          "to_volts", [](const Block& b) { return b.scaled(0.001); },
          "The values in volts at the input (float64).")
      .def(
          "to_units", [](const Block& b) { return b.in_units(); },
          "The values in each channel's sensor unit (float64): millivolts / the sensor's\n"
          "sensitivity (mV per unit), from the sensor table (sensors.json, as tarvo-cli\n"
          "sensors edits it) when the stream started; in millivolts where no sensor is set\n"
          "(units says which).")
      .def_property_readonly(
          "units", [](const Block& b) { return b.layout->units; },
          "The unit of each column of to_units(): the sensor's, or \"mV\" where none is set.")
      .def("__len__", [](const Block& b) { return b.values.shape(0); });

  py::class_<Stream>(module, "Stream",
                     "An iterator of Blocks from a running stream (Device.stream). It stops the\n"
                     "stream when its limit is reached, when closed, or when it goes away.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Stream::next)
      .def("close", &Stream::stop, "Stops the stream; the iteration ends.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Stream& s, py::args) { s.stop(); })
      .def_property_readonly(
          "channels", [](const Stream& s) { return s.layout().channels; },
          "Channel index of each column of the blocks.")
      .def_property_readonly("frequency", [](const Stream& s) { return s.layout().frequency; })
      .def_property_readonly("health", &Stream::health, "The stream's health so far.");

  py::class_<PyDevice>(
      module, "Device",
      "Device(host, timeout=10.0): the link to one Tarvo at host (dotted-decimal IPv4).\n\n"
      "Opening connects, then reads and checks conf.xml; it raises OpenError, a LinkError\n"
      "or a SettingsError. Use it in a with statement, or call close(). Requests wait for\n"
      "the device (file loads up to 2 s, stores and commands up to 5 s); a request while\n"
      "another thread's runs raises LinkErrBusy; Ctrl-C ends the wait at once with\n"
      "KeyboardInterrupt. One program holds the link's fixed datagram port for all its\n"
      "devices: several Device of one script stream at once (tarvo.stream_many), each device\n"
      "once; another program holding the port makes OpenError name it.")
      .def(py::init([](const py::object& host, const py::object& timeout) {
             return std::make_unique<PyDevice>(argument<std::string>(host, "host", "str"),
                                               argument<double>(timeout, "timeout", "a number"));
           }),
           py::arg("host"), py::arg("timeout") = 10.0)
      .def("close", &PyDevice::close, "Stops a running stream and closes the link. Idempotent.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyDevice& d, py::args) { d.close(); })
      .def_property_readonly("host", &PyDevice::host)
      .def_property_readonly("serial", &PyDevice::serial,
                             "The serial number, from conf.xml at opening.")
      .def_property_readonly("closed", &PyDevice::closed)
      .def_property_readonly("lost", &PyDevice::lost,
                             "Why the link was lost (\"LINK_LOST_...\"), or None.")
      .def(
          "get_file",
          [](PyDevice& d, const py::object& name, const py::object& max_bytes) {
            return d.get_file(argument<std::string>(name, "name", "str"),
                              argument<int64_t>(max_bytes, "max_bytes", "an integer"));
          },
          py::arg("name"), py::arg("max_bytes") = static_cast<int64_t>(link::kSettingsLoadLimit),
          "Reads a file of the device, of at most max_bytes (default 1 MiB): a larger one\n"
          "raises LinkErrFailed, saying that max_bytes was reached.")
      .def(
          "put_file",
          [](PyDevice& d, const py::object& name, const py::object& data) {
            const std::string file = argument<std::string>(name, "name", "str");
            if (!PyObject_CheckBuffer(data.ptr()))
              throw py::type_error(std::string("data must be bytes or another buffer, not ") +
                                   Py_TYPE(data.ptr())->tp_name);
            d.put_file(file, py::reinterpret_borrow<py::buffer>(data));
          },
          py::arg("name"), py::arg("data"),
          "Stores bytes (any contiguous buffer) as a file of the device.")
      .def(
          "delete_file",
          [](PyDevice& d, const py::object& name) {
            d.delete_file(argument<std::string>(name, "name", "str"));
          },
          py::arg("name"), "Deletes a file of the device.")
      .def(
          "query",
          [](PyDevice& d, const py::object& text) {
            return d.query(argument<std::string>(text, "text", "str"));
          },
          py::arg("text"), "Sends a text command and returns the device's reply.")
      .def(
          "test_signal",
          [](PyDevice& d, const py::object& module, const py::object& mode) {
            return d.test_signal(module, argument<std::string>(mode, "mode", "str"));
          },
          py::arg("module"), py::arg("mode"),
          "Switches the test signal of a module (0 to 13 or \"A\" to \"N\"; None or -1 for every\n"
          "module) to \"off\", \"sqr\", \"short\" or \"neg\"; returns the device's reply.")
      .def_property_readonly(
          "settings", &PyDevice::read_settings,
          "conf.xml, read from the device and checked, as a new Settings object.")
      .def(
          "apply",
          [](PyDevice& d, const py::object& settings) {
            if (!py::isinstance<Settings>(settings))
              throw py::type_error(std::string("settings must be a tarvo.Settings, not ") +
                                   Py_TYPE(settings.ptr())->tp_name);
            return d.apply(settings.cast<const Settings&>());
          },
          py::arg("settings"),
          "Stores edited settings in the device's conf.xml, reads it back and compares\n"
          "(ApplyMismatch when it differs). Nothing is written when nothing changed. Not\n"
          "while a stream runs (LinkErrStreaming). A changed address that is not a unicast\n"
          "IPv4 address a device can use, or a frequency other than the device's five, raises\n"
          "ValueError naming it, and nothing is sent.")
      .def(
          "stream",
          [](py::object self, const py::object& seconds, const py::object& blocks) {
            const std::optional<double> limit =
                optional_argument<double>(seconds, "seconds", "a number");
            const std::optional<int64_t> count =
                optional_argument<int64_t>(blocks, "blocks", "an integer");
            if (count && *count < 1) throw py::value_error("blocks must be at least 1");
            return self.cast<PyDevice&>().stream(
                self, limit, count ? std::optional<uint64_t>(*count) : std::nullopt);
          },
          py::arg("seconds") = py::none(), py::arg("blocks") = py::none(),
          "Starts the sample stream of the channels enabled in conf.xml and iterates its\n"
          "Blocks. seconds counts samples (seconds * frequency frames, the last block cut to\n"
          "fit); blocks counts blocks; with neither it runs until closed. A lost link ends it\n"
          "with a LinkLost exception.")
      .def(
          "read",
          [](PyDevice& d, const py::object& frames, const py::object& timeout) {
            const int64_t count = argument<int64_t>(frames, "frames", "an integer");
            if (count < 1) throw py::value_error("frames must be at least 1");
            return d.read(static_cast<uint64_t>(count),
                          argument<double>(timeout, "timeout", "a number"));
          },
          py::arg("frames"), py::arg("timeout") = 30.0,
          "Streams exactly frames frames and returns them as one Block (frames, channels),\n"
          "with the time of its first frame (host_time). Its frames follow one another: when\n"
          "frames go missing on the way the read starts again after them, and TimeoutError\n"
          "says when no run of frames came within timeout seconds. The stream is stopped\n"
          "before it returns.")
      .def(
          "latest",
          [](PyDevice& d, const py::object& seconds) {
            return d.latest(argument<double>(seconds, "seconds", "a number"));
          },
          py::arg("seconds"),
          "The latest seconds of the stream as one Block, for scripts that poll. The first\n"
          "call starts a background stream into a ring of that many seconds (its memory fixed\n"
          "then; at most 2**26 values) and waits until the ring is full (at most twice the\n"
          "span and a second, should frames keep going missing); later calls return\n"
          "at once the latest frames, up to seconds (at most the first call's). The frames\n"
          "follow one another: after frames went missing the ring starts again, so a call\n"
          "just after may return fewer. The stream runs, and other streams and file requests\n"
          "wait (LinkErrStreaming), until stop_latest() or close().")
      .def("stop_latest", &PyDevice::stop_latest,
           "Stops the background stream of latest(), if it runs.");
}

}  // namespace tarvo::python
