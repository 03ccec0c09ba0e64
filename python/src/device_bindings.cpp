// tarvo.Device, tarvo.Stream, tarvo.Block and tarvo.Health: the device link
// for scripts. Every call that waits on the network runs without the
// interpreter's lock; its result is turned into an exception afterwards.
#include <algorithm>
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
#include "link/commands.h"
#include "link/port_holder.h"
#include "link/wire.h"

using tarvo::bridge::SampleQueue;
using tarvo::settings::BuildServerChannels;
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
// stream started with, and millivolts per unit of each.
struct Layout {
  std::vector<uint32_t> channels;
  std::vector<double> millivolts;
  uint32_t frequency = 0;
};

// Stream health since the stream started.
struct Health {
  uint64_t messages = 0;
  uint64_t values = 0;
  uint64_t gaps = 0;
  uint64_t repeats = 0;
  uint64_t dropped = 0;
};

struct Block {
  py::array_t<int32_t> values;
  uint64_t stamp = 0;
  uint32_t sequence = 0;
  uint64_t first_frame = 0;
  Health health;
  std::shared_ptr<const Layout> layout;

  py::array_t<double> scaled(double factor) const {
    const auto frames = values.shape(0);
    const auto width = values.shape(1);
    py::array_t<double> out({frames, width});
    auto in = values.unchecked<2>();
    auto to = out.mutable_unchecked<2>();
    for (py::ssize_t f = 0; f < frames; ++f)
      for (py::ssize_t c = 0; c < width; ++c)
        to(f, c) = static_cast<double>(in(f, c)) * layout->millivolts[static_cast<std::size_t>(c)] *
                   factor;
    return out;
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
      // Frames missing at the end of what came so far count before the next block.
      position_ += take.skipped;
      if (!take.values.empty()) return block(std::move(take));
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
    done_ = true;
    py::gil_scoped_release unlocked;
    device_.stop_stream(feed_);
  }

  Health health() {
    const LinkStreamHealth now = device_.health();
    // A closed link reports nothing; its last figures stand.
    if (now.messages >= last_.messages) last_ = now;
    return {last_.messages - start_.messages, last_.values - start_.values,
            last_.gaps - start_.gaps, last_.repeats - start_.repeats, feed_->dropped()};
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
    Block out;
    auto* owned = new std::vector<int32_t>(std::move(take.values));
    py::capsule free_values(owned, [](void* p) { delete static_cast<std::vector<int32_t>*>(p); });
    out.values =
        py::array_t<int32_t>({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(width)},
                             owned->data(), free_values);
    out.stamp = take.stamp;
    out.sequence = take.sequence;
    out.first_frame = position_;
    position_ += frames;
    out.layout = layout_;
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
  uint64_t position_ = 0;  // frames of the stream so far, the missing and dropped ones counted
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
    py::gil_scoped_release unlocked;
    device_->close();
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
    // The values follow the device's conf.xml as it stands now.
    const Settings settings = read_settings();
    ServerChannelArray channels;
    float rate = 0;
    uint32_t enabled = 0;
    BuildServerChannels(settings.settings, settings.serial, channels, rate, enabled);
    auto layout = std::make_shared<Layout>();
    layout->frequency = settings.settings.frequency;
    for (uint32_t i = 0; i < settings.settings.channelCount && i < kMaxChannels; ++i) {
      if (!channels[i].enabled) continue;
      layout->channels.push_back(i);
      layout->millivolts.push_back(channels[i].sensitivity);
    }
    if (layout->channels.empty()) throw py::value_error("no channel of the device is enabled");
    std::optional<uint64_t> frames;
    if (seconds) {
      if (layout->frequency == 0)
        throw py::value_error("the device's conf.xml gives no sampling frequency");
      frames =
          std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(*seconds * layout->frequency)));
    }
    const std::size_t width = layout->channels.size();
    const auto capacity =
        std::max<std::size_t>(SampleQueue::kDefaultCapacity,
                              static_cast<std::size_t>(kQueueSeconds * layout->frequency) * width);
    auto feed = std::make_shared<StreamFeed>(width, capacity);
    int32_t result;
    LinkStreamHealth start{};
    {
      py::gil_scoped_release unlocked;
      start = device_->health();
      result = device_->start_stream(feed);
    }
    check(result, "stream");
    return std::make_unique<Stream>(std::move(self), *device_, std::move(feed), std::move(layout),
                                    frames, blocks, start);
  }

  const std::string& host() const { return device_->host(); }
  uint32_t serial() const { return serial_; }
  bool closed() const { return device_->closed(); }
  py::object lost() const {
    const char* name = link_lost_name(device_->lost());
    return name ? py::object(py::str(name)) : py::object(py::none());
  }

 private:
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

  // Shared with a request abandoned to Ctrl-C until it ends.
  std::shared_ptr<Device> device_;
  uint32_t serial_ = 0;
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

  py::class_<Block>(module, "Block", "Whole frames of a stream, as they came.")
      .def_readonly(
          "values", &Block::values,
          "numpy int32 array of shape (frames, channels): one row per frame, one column per\n"
          "enabled channel in channel order (see channels). The link's values: 16-bit samples\n"
          "as 0..65535, 24-bit samples times 256, 32-bit samples as they are.")
      .def_readonly("stamp", &Block::stamp, "The device's time stamp as of the last frame.")
      .def_readonly("sequence", &Block::sequence,
                    "Sequence number of the last sample message taken.")
      .def_readonly(
          "first_frame", &Block::first_frame,
          "Index of the block's first frame in the stream: frames before it since the stream\n"
          "started, with those missing (sample messages lost on the way, frames cut by them)\n"
          "and those dropped counted. A block never spans missing frames.")
      .def_readonly("health", &Block::health, "The stream's health as of this block.")
      .def_property_readonly(
          "channels", [](const Block& b) { return b.layout->channels; },
          "Channel index of each column (0 is A1).")
      .def_property_readonly(
          "frequency", [](const Block& b) { return b.layout->frequency; }, "Frames per second.")
      .def(
          "to_millivolts", [](const Block& b) { return b.scaled(1.0); },
          "The values in millivolts at the input (float64): value * resolution / gain.")
      .def(
          "to_volts", [](const Block& b) { return b.scaled(0.001); },
          "The values in volts at the input (float64).")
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
      "KeyboardInterrupt. One computer holds one open link at a time (the link's datagram\n"
      "port is fixed; OpenError names the program that holds it).")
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
          "with a LinkLost exception.");
}

}  // namespace tarvo::python
