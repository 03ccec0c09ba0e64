// Writes recordings for the readers' tests (readback_test.py) and what each
// must read back of them, so that the tests check h5py and xarray against
// what was sent, not against the writer's own reading:
//
//   recording_readback_writer library DIR [START]  the library's API, driven
//                                             directly (START: Unix seconds)
//   recording_readback_writer dataserver DIR  the data server, fed the simulator's
//                                             signal through the window's feed
//
// Either stream has a gap and an Apply (new settings: channel A2 off, A3 at
// gain 30). DIR gets the recording (DIR/rec/*.h5) and expect.txt: a line
// "file PATH", a line "group NAME", "channel NAME VALUES.f32" for each
// channel (its values per frame, NaN where it has none, float32), "time
// TIMES.i64" (ns since 1970 per frame) and "gap FIRST MISSING" for each gap.
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "bridge/server_feed.h"
#include "bridge/velk_server_ctrl.h"
#include "dataserver/data_server.h"
#include "recording/recording.h"
#include "settings/settings.h"
#include "sim/signal.h"
#include "sim/simulator.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::bridge::ServerFeed;
using tarvo::dataserver::DataServer;
using tarvo::dataserver::DataServerOptions;
using tarvo::recording::ChannelInfo;
using tarvo::recording::DeviceInfo;
using tarvo::recording::Recording;
using tarvo::settings::DeviceSettings;
using tarvo::settings::ReadSettingsDocument;
using tarvo::settings::SettingsResult;

namespace readback_writer {

using tarvo::sim::SampleFormat;
using tarvo::sim::TestMode;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// What a reader must find: per frame of the device's time axis, each
// channel's value and the frame's time.
struct Expected {
  std::vector<std::string> names;
  std::vector<std::vector<float>> values;  // per channel
  std::vector<int64_t> times;
  std::vector<std::pair<uint64_t, uint64_t>> gaps;

  void frame(int64_t time, const std::vector<float>& row) {
    times.push_back(time);
    for (size_t c = 0; c < values.size(); ++c) values[c].push_back(row[c]);
  }

  bool write(const std::string& dir, const std::string& file, const std::string& group) const {
    std::ofstream out(dir + "/expect.txt");
    out << "file " << file << "\ngroup " << group << "\n";
    for (size_t c = 0; c < names.size(); ++c) {
      const std::string path = dir + "/" + names[c] + ".f32";
      std::ofstream v(path, std::ios::binary);
      v.write(reinterpret_cast<const char*>(values[c].data()),
              static_cast<std::streamsize>(values[c].size() * sizeof(float)));
      out << "channel " << names[c] << " " << path << "\n";
    }
    const std::string path = dir + "/time.i64";
    std::ofstream t(path, std::ios::binary);
    t.write(reinterpret_cast<const char*>(times.data()),
            static_cast<std::streamsize>(times.size() * sizeof(int64_t)));
    out << "time " << path << "\n";
    for (auto [first, missing] : gaps) out << "gap " << first << " " << missing << "\n";
    return static_cast<bool>(out);
  }
};

// Three channels of one device at 25 kHz in blocks of 250 frames; a gap of
// 1000 frames after 40 blocks, an Apply after 60 (A2 stops, its values end;
// the settings change is recorded with its frame).
int library(const std::string& dir, int64_t startSeconds) {
  std::string error;
  auto r = Recording::create_file(dir + "/rec/library.h5", &error, nullptr, "readback_writer");
  if (!r) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const double rate = 25000;
  const int64_t start = startSeconds * 1000000000;  // ns
  Expected e;
  e.names = {"A1", "A2", "A3"};
  e.values.resize(3);
  ChannelInfo info[3];
  for (int c = 0; c < 3; ++c) {
    info[c].name = "Tarvo 1234 " + e.names[c];
    info[c].unit = "mV";
    info[c].device = "Tarvo 1234";
    info[c].key = ServerFeed::ChannelKey(1234, static_cast<uint32_t>(c));
    info[c].samplingFrequency = static_cast<float>(rate);
    info[c].level = 1000;
    info[c].resolution = 1000 / 2147483648.0f;
    info[c].state = 2;
  }
  DeviceInfo device;
  device.address = "127.0.0.1";
  device.typeCode = 37;
  device.serial = 1234;
  r->describe_device("Tarvo 1234", device, "<Config>first</Config>");
  uint64_t streamFrame = 0;
  const size_t n = 250;
  for (int b = 0; b < 100; ++b) {
    if (b == 40) {
      e.gaps.push_back({e.times.size(), 1000});
      streamFrame += 1000;
    }
    if (b == 60) r->describe_device("Tarvo 1234", device, "<Config>second</Config>");
    const int64_t end = start + static_cast<int64_t>(streamFrame + n) * 40000;
    const double row[2] = {
        0, static_cast<double>(end / 1000000000) + static_cast<double>(end % 1000000000) / 1e9};
    std::vector<float> v[3];
    for (size_t k = 0; k < n; ++k) {
      std::vector<float> frameValues(3);
      for (int c = 0; c < 3; ++c) {
        frameValues[c] =
            c == 1 && b >= 60 ? kNan : static_cast<float>(c * 100000 + streamFrame + k);
        v[c].push_back(frameValues[c]);
      }
      e.frame(start + static_cast<int64_t>(streamFrame + k) * 40000, frameValues);
    }
    for (int c = 0; c < 3; ++c)
      if (!(c == 1 && b >= 60)) r->append(c, info[c], v[c].data(), n, row, 1);
    streamFrame += n;
    if (b % 7 == 0) r->flush();
  }
  if (!r->close_flush()) return 1;
  r.reset();
  return e.write(dir, dir + "/rec/library.h5", "Tarvo_1234") ? 0 : 1;
}

// The window's feed with the simulator's signal into an in-process data
// server: a second of 10 ms pieces, 1000 frames the server never gets (a
// gap), half a second, an Apply, half a second.
int dataserver(const std::string& dir) {
  // The server's socket in a short directory of its own (a socket's path
  // has room for about a hundred bytes), removed at the end.
  char pattern[] = "/tmp/tarvo-readback-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string run = pattern;
  struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removed{run};
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  DataServerOptions options;
  options.recordingDir = dir + "/rec";
  options.log = nullptr;
  // The sensor table the channels are recorded with, when a test gives one.
  if (const char* sensors = std::getenv("TARVO_READBACK_SENSORS")) options.sensorsPath = sensors;
  DataServer server(options);
  if (server.start() != 0) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::thread serving([&] { server.run(); });

  DeviceSettings settings;
  uint32_t serial = 0;
  pugi::xml_document doc;
  if (ReadSettingsDocument(doc, tarvo::sim::default_conf(), "127.0.0.1", settings, serial) !=
      SettingsResult::Ok)
    return 1;
  ServerFeed feed;
  feed.Rebuild(settings, serial);
  CVelkServerCtrl ctrl;
  if (!ctrl.Create(1000) ||
      ctrl.AllocateChannels(static_cast<int32_t>(settings.moduleCount * 4)) != 0)
    return 1;
  feed.RegisterServerChannels(&ctrl, settings.moduleCount, serial);

  Expected e;
  const uint32_t shown = 4;  // A1 to A4 carry the sine
  for (uint32_t c = 0; c < shown; ++c)
    e.names.push_back(std::string(1, static_cast<char>('A' + c / 4)) + std::to_string(c % 4 + 1));
  e.values.resize(shown);
  uint64_t frame = 0;
  const uint32_t rate = settings.frequency;
  auto stream = [&](uint64_t frames) {
    std::vector<int32_t> values;
    for (uint64_t f = frame; f < frame + frames; ++f)
      for (uint32_t c = 0; c < settings.channelCount; ++c)
        if (settings.channels[c].enabled)
          values.push_back(tarvo::sim::expected_value(c, f, rate, TestMode::Off, SampleFormat::I4));
    feed.PushSamples(values.data(), values.size(), settings.channelCount, &ctrl);
    // The block's time is the feed's clock at its end.
    for (uint64_t f = frame; f < frame + frames; ++f) {
      std::vector<float> row(shown);
      for (uint32_t c = 0; c < shown; ++c)
        row[c] = settings.channels[c].enabled ? static_cast<float>(tarvo::sim::expected_value(
                                                    c, f, rate, TestMode::Off, SampleFormat::I4)) *
                                                    feed.serverChannels[c].sensitivity
                                              : kNan;
      e.frame(
          feed.clock.Nanoseconds() - static_cast<int64_t>(frame + frames - f) * 1000000000 / rate,
          row);
    }
    frame += frames;
  };
  const uint64_t piece = rate / 100;
  for (int i = 0; i < 100; ++i) stream(piece);
  e.gaps.push_back({static_cast<uint64_t>(e.times.size()), 1000});
  feed.clock.Skip(1000, feed.sampleRate);
  frame += 1000;
  for (int i = 0; i < 50; ++i) stream(piece);
  // Apply: the window stores the edited settings, reads them back and
  // registers the channels anew, which restarts the clock from the
  // server's whole second unless that lies behind it.
  settings.channels[1].enabled = false;
  settings.channels[2].gain = 30;
  feed.Rebuild(settings, serial);
  const int64_t before = feed.clock.Nanoseconds();
  feed.RegisterServerChannels(&ctrl, settings.moduleCount, serial);
  if (feed.clock.Nanoseconds() != before)
    e.gaps.push_back(
        {static_cast<uint64_t>(e.times.size()),
         static_cast<uint64_t>((feed.clock.Nanoseconds() - before) * rate / 1000000000)});
  for (int i = 0; i < 50; ++i) stream(piece);
  ctrl.ReleaseChannels();
  ctrl.DestroyWindow();
  server.stop();
  serving.join();
  if (server.files().size() != 1) return 1;
  return e.write(dir, server.files()[0], "Tarvo_" + std::to_string(serial)) ? 0 : 1;
}

}  // namespace readback_writer

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s library|dataserver DIR [START]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], dir = argv[2];
  std::filesystem::create_directories(dir + "/rec");
  if (mode == "library")
    return readback_writer::library(dir, argc == 4 ? std::atoll(argv[3]) : 1799000000);
  if (mode == "dataserver") return readback_writer::dataserver(dir);
  return 2;
}
