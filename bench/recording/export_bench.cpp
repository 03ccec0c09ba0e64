// Exports at speed. Writes a recording through the library (a sine on
// every channel at 400 kHz, blocks of 4000 frames), then exports it and
// prints the output's rate in MB/s for each format and the process's peak
// resident memory:
//
//   export_bench DIR [SECONDS [CHANNELS]]   default: 20 s of one channel
//
// The CSV line of one channel is the figure to watch (at least 50 MB/s).
// DIR gets the recording and the exports, removed at the end. For the peak
// memory of a large export, run tarvo-cli export on a recording made with
// export_bench DIR SECONDS 56 --keep under /usr/bin/time -v.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/server_feed.h"
#include "recording/export.h"
#include "recording/recording.h"

using tarvo::bridge::ServerFeed;
using tarvo::recording::ChannelInfo;
using tarvo::recording::DeviceInfo;
using tarvo::recording::ExportFormat;
using tarvo::recording::ExportOptions;
using tarvo::recording::Recording;

namespace {

constexpr double kRate = 400000;       // Hz
constexpr size_t kBlockFrames = 4000;  // 10 ms
constexpr int64_t kStartNs = int64_t{1799000000} * 1000000000;

bool make(const std::string& path, double seconds, int channels) {
  std::string error;
  auto r = Recording::create_file(path, &error, nullptr, "export_bench");
  if (!r) {
    std::fprintf(stderr, "export_bench: %s\n", error.c_str());
    return false;
  }
  DeviceInfo device;
  device.typeCode = 37;
  device.serial = 1234;
  r->describe_device("Tarvo 1234", device, "");
  std::vector<ChannelInfo> info(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    info[c].name =
        "Tarvo 1234 " + std::string(1, static_cast<char>('A' + c / 4)) + std::to_string(c % 4 + 1);
    info[c].unit = "mV";
    info[c].device = "Tarvo 1234";
    info[c].key = ServerFeed::ChannelKey(1234, static_cast<uint32_t>(c));
    info[c].samplingFrequency = static_cast<float>(kRate);
    info[c].state = 2;
  }
  std::vector<float> values(kBlockFrames);
  const auto blocks = static_cast<uint64_t>(seconds * kRate / kBlockFrames);
  for (uint64_t b = 0; b < blocks; ++b) {
    const int64_t end = kStartNs + static_cast<int64_t>((b + 1) * kBlockFrames) * 2500;
    const double row[2] = {
        0, static_cast<double>(end / 1000000000) + static_cast<double>(end % 1000000000) / 1e9};
    for (int c = 0; c < channels; ++c) {
      for (size_t k = 0; k < kBlockFrames; ++k)
        values[k] = static_cast<float>(
            1000 * std::sin(static_cast<double>(b * kBlockFrames + k) * 0.001 * (c + 1)));
      if (!r->append(c, info[c], values.data(), values.size(), row, 1)) {
        std::fprintf(stderr, "export_bench: %s\n", r->failure().c_str());
        return false;
      }
    }
    if (b % 50 == 0) r->flush();
  }
  return r->close_flush();
}

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: export_bench DIR [SECONDS [CHANNELS [--keep]]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
  const int channels = argc > 3 ? std::atoi(argv[3]) : 1;
  const bool keep = argc > 4 && std::strcmp(argv[4], "--keep") == 0;
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/bench.h5";
  std::filesystem::remove(path);
  if (!make(path, seconds, channels)) return 1;
  std::printf("recording: %d channel(s), %.0f s at 400 kHz, %.1f MB, peak RSS %ld KiB\n", channels,
              seconds, static_cast<double>(std::filesystem::file_size(path)) / 1e6, peak_kib());
  if (keep) return 0;
  const struct {
    const char* name;
    ExportFormat format;
  } formats[] = {
      {"csv", ExportFormat::Csv}, {"wav", ExportFormat::Wav}, {"mat", ExportFormat::Mat}};
  int status = 0;
  for (const auto& f : formats) {
    ExportOptions o;
    o.input = path;
    o.output = dir + "/bench." + f.name;
    o.format = f.format;
    o.channels = {"A1"};
    o.force = true;
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = tarvo::recording::export_recording(o);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok) {
      std::fprintf(stderr, "export_bench: %s: %s\n", f.name, r.error.c_str());
      status = 1;
      continue;
    }
    std::printf("%s, one channel: %.1f MB in %.3f s: %.1f MB/s of output, %.1f Mframes/s\n", f.name,
                static_cast<double>(r.bytes) / 1e6, s, static_cast<double>(r.bytes) / 1e6 / s,
                static_cast<double>(r.frames) / 1e6 / s);
    std::filesystem::remove(o.output);
  }
  std::printf("peak RSS %ld KiB\n", peak_kib());
  std::filesystem::remove(path);
  return status;
}
