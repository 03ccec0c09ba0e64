// How close in time the streams of several devices come when one program
// starts them together, as tarvo-cli record does: each stream started on a
// thread of its own at one go, each device's frame 0 stamped with the
// computer's clock read just before its own start. For every device it
// follows the offset of each block's arrival against the time its stamp
// gives it (start + frames / rate): the least offset of the first window
// says how late the device began after its stamp (plus the least delivery
// delay), its change to the last window how far the device's clock drifted
// from the computer's. Between devices: the spread of the start stamps,
// the start skew (the difference of their first offsets) and the relative
// drift. Also how the device's ST stamps went along with the frames.
//
//   multi_alignment [--seconds S] [--window S] [--channels N] [--rate HZ] HOST HOST ...
//
// Defaults: 600 s, 10 s windows, 56 channels at 25000 Hz (the simulator's
// built-in conf.xml). Prints one line per device and one for the pair.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/link.h"

namespace tarvo::bench::alignment {
namespace {

using Wall = std::chrono::system_clock;

double now_seconds() {
  return std::chrono::duration<double>(Wall::now().time_since_epoch()).count();
}

struct Settings {
  double seconds = 600;
  double window = 10;
  uint32_t channels = 56;
  double rate = 25000;
  std::vector<std::string> hosts;
};

// One device's stream as it arrives, written on its I/O thread.
struct Device {
  std::string host;
  const Settings* settings = nullptr;
  LinkSession* session = nullptr;
  std::mutex lock;
  std::condition_variable opened;
  int32_t open_status = 1;
  double start = 0;     // the stamp of frame 0: the clock just before the start request
  uint64_t values = 0;  // delivered so far
  uint64_t last_stamp = 0;
  uint64_t stamped_frames = 0;  // frames delivered when the latest ST changed
  bool have_stamp = false;
  double first_min = 1e9;        // least offset in the first window, seconds
  double last_min = 1e9;         // least offset in the window now running
  double last_window = 0;        // start of that window, seconds after start
  double last_window_min = 1e9;  // least offset of the last whole window
  std::vector<double> window_mins;

  static int32_t on_open(LinkSession*, void* user, int32_t status) {
    auto* d = static_cast<Device*>(user);
    std::lock_guard held(d->lock);
    d->open_status = status;
    d->opened.notify_all();
    return 0;
  }
  static int32_t on_samples(LinkSession*, void* user, const int32_t*, int32_t count,
                            const LinkStreamMark* mark) {
    auto* d = static_cast<Device*>(user);
    const double arrived = now_seconds();
    std::lock_guard held(d->lock);
    d->values += static_cast<uint64_t>(count);
    const double frames = static_cast<double>(d->values / d->settings->channels);
    const double offset = arrived - (d->start + frames / d->settings->rate);
    const double since = arrived - d->start;
    if (since < d->settings->window) d->first_min = std::min(d->first_min, offset);
    if (since - d->last_window >= d->settings->window) {
      d->window_mins.push_back(d->last_min);
      d->last_window_min = d->last_min;
      d->last_window += d->settings->window;
      d->last_min = 1e9;
    }
    d->last_min = std::min(d->last_min, offset);
    if (mark->stamp != d->last_stamp) {
      d->last_stamp = mark->stamp;
      d->have_stamp = true;
      // The frames before this block: the stamp came ahead of it.
      d->stamped_frames = (d->values - static_cast<uint64_t>(count)) / d->settings->channels;
    }
    return 0;
  }
};

int run(const Settings& settings) {
  std::vector<std::unique_ptr<Device>> devices;
  for (const std::string& host : settings.hosts) {
    auto d = std::make_unique<Device>();
    d->host = host;
    d->settings = &settings;
    d->session = link_open(host.c_str(), &Device::on_open, d.get());
    if (d->session == nullptr) {
      std::fprintf(stderr, "multi_alignment: %s is no IPv4 address\n", host.c_str());
      return 1;
    }
    std::unique_lock held(d->lock);
    d->opened.wait(held, [&] { return d->open_status != 1; });
    if (d->open_status != 0) {
      std::fprintf(stderr, "multi_alignment: %s did not open (%d)\n", host.c_str(), d->open_status);
      return 2;
    }
    held.unlock();
    devices.push_back(std::move(d));
  }
  // Every start on its own thread, released together.
  std::mutex gate;
  std::condition_variable go;
  bool ready = false;
  std::vector<std::thread> starters;
  std::atomic<int> failed{0};
  for (auto& owned : devices) {
    Device* d = owned.get();
    starters.emplace_back([d, &gate, &go, &ready, &failed] {
      {
        std::unique_lock held(gate);
        go.wait(held, [&] { return ready; });
      }
      {
        std::lock_guard held(d->lock);
        d->start = now_seconds();
      }
      if (link_stream_start(d->session, &Device::on_samples, d) != LINK_OK) ++failed;
    });
  }
  {
    std::lock_guard held(gate);
    ready = true;
  }
  go.notify_all();
  for (std::thread& t : starters) t.join();
  if (failed.load() != 0) {
    std::fprintf(stderr, "multi_alignment: a stream did not start\n");
    return 3;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
  for (auto& d : devices) link_stream_stop(d->session);
  for (auto& d : devices) link_close(d->session);

  const double first_start = devices.front()->start;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double start_low = kInf, start_high = -kInf, skew_low = kInf, skew_high = -kInf;
  double drift_low = 1e9, drift_high = -1e9;
  for (auto& d : devices) {
    const double drift = d->last_window_min - d->first_min;
    const double frames = static_cast<double>(d->values / settings.channels);
    std::printf(
        "alignment %s: start stamp %+.3f ms, frames %.0f (%.1f s of stream), first offset %.3f "
        "ms, last offset %.3f ms, drift %+.3f ms (%+.2f ppm), ST %s\n",
        d->host.c_str(), (d->start - first_start) * 1e3, frames, frames / settings.rate,
        d->first_min * 1e3, d->last_window_min * 1e3, drift * 1e3, drift / settings.seconds * 1e6,
        d->have_stamp ? ("last " + std::to_string(d->last_stamp) + " at frame " +
                         std::to_string(d->stamped_frames))
                            .c_str()
                      : "none");
    start_low = std::min(start_low, d->start);
    start_high = std::max(start_high, d->start);
    skew_low = std::min(skew_low, d->first_min + d->start);
    skew_high = std::max(skew_high, d->first_min + d->start);
    drift_low = std::min(drift_low, drift);
    drift_high = std::max(drift_high, drift);
  }
  // The skew between devices: where each device's frame 0 really fell,
  // against the stamps the file gives them (equal offsets: none).
  double offset_low = 1e9, offset_high = -1e9;
  for (auto& d : devices) {
    offset_low = std::min(offset_low, d->first_min);
    offset_high = std::max(offset_high, d->first_min);
  }
  std::printf(
      "alignment: %zu devices, %.0f s; start stamps %.3f ms apart, start skew in the file %.3f ms "
      "(spread of the first offsets), frame 0 spread in real time %.3f ms, relative drift %.3f "
      "ms over the run (%.3f ppm)\n",
      devices.size(), settings.seconds, (start_high - start_low) * 1e3,
      (offset_high - offset_low) * 1e3, (skew_high - skew_low) * 1e3,
      (drift_high - drift_low) * 1e3, (drift_high - drift_low) / settings.seconds * 1e6);
  return 0;
}

}  // namespace
}  // namespace tarvo::bench::alignment

int main(int argc, char** argv) {
  tarvo::bench::alignment::Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    auto next = [&](double& v) {
      if (i + 1 < argc) v = std::atof(argv[++i]);
    };
    double channels = settings.channels;
    if (word == "--seconds") {
      next(settings.seconds);
    } else if (word == "--window") {
      next(settings.window);
    } else if (word == "--rate") {
      next(settings.rate);
    } else if (word == "--channels") {
      next(channels);
      settings.channels = static_cast<uint32_t>(channels);
    } else {
      settings.hosts.push_back(word);
    }
  }
  if (settings.hosts.size() < 2 || settings.channels == 0 || !(settings.rate > 0) ||
      !(settings.seconds > 2 * settings.window)) {
    std::fprintf(stderr,
                 "usage: multi_alignment [--seconds S] [--window S] [--channels N] [--rate HZ] "
                 "HOST HOST ... (S above two windows)\n");
    return 1;
  }
  return tarvo::bench::alignment::run(settings);
}
