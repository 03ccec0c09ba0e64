// The baseline of the window's cost: what feeding a data server takes with
// no window at all. Connects to a device, reads its conf.xml, attaches to the
// data server and registers the channels as the window does, then streams
// for the given seconds: the link's I/O thread queues the blocks, and one
// loop every 10 ms takes them, de-interleaves, scales and makes one PutData
// per enabled channel, through the same feed and control as the window (the
// calls of a block sent ahead in batches). Prints one line with its CPU
// share of one core, its resident memory and the values it forwarded.
//
//   forward_baseline ADDRESS SECONDS
//
// Run it inside a network namespace with the device and a data server (see
// scripts/soak, which runs it before the window and prints the ratio).
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/sample_queue.h"
#include "bridge/server_feed.h"
#include "bridge/velk_server_ctrl.h"
#include "device/conf.h"
#include "link/link.h"
#include "link/link.hpp"
#include "settings/settings.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::bridge::SampleQueue;
using tarvo::bridge::ServerFeed;
using tarvo::settings::DeviceSettings;
using tarvo::settings::kChannelsPerModule;

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

int32_t OnBlock(LinkSession*, void* user, const int32_t* values, int32_t count,
                const LinkStreamMark*) {
  if (count > 0) static_cast<SampleQueue*>(user)->Append(values, static_cast<size_t>(count));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: forward_baseline ADDRESS SECONDS\n");
    return 2;
  }
  const std::string host = argv[1];
  const double seconds = std::atof(argv[2]);

  tarvo::link::Opened opened = tarvo::link::open_and_wait(host, std::chrono::seconds(5));
  if (!opened.up()) {
    std::fprintf(stderr, "forward_baseline: no link to %s\n", host.c_str());
    return 1;
  }
  LinkSession* session = opened.session.get();
  tarvo::device::DeviceConf conf;
  if (!conf.load(session, host).ok()) {
    std::fprintf(stderr, "forward_baseline: cannot read the device's conf.xml\n");
    return 1;
  }
  const DeviceSettings& settings = conf.settings();
  const uint32_t serial = conf.serial();
  ServerFeed feed;
  feed.Rebuild(settings, serial);
  CVelkServerCtrl control;
  if (!control.Create(1000) || control.AllocateChannels(static_cast<int32_t>(
                                   settings.moduleCount * kChannelsPerModule)) < 0) {
    std::fprintf(stderr, "forward_baseline: no data server\n");
    return 1;
  }
  feed.RegisterServerChannels(&control, settings.moduleCount, serial);

  SampleQueue queue;
  queue.Clear(feed.enabledChannelCount);
  std::vector<int32_t> taken;
  if (link_stream_start(session, &OnBlock, &queue) < 0) {
    std::fprintf(stderr, "forward_baseline: the stream did not start\n");
    return 1;
  }
  const double cpuStart = CpuSeconds();
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t forwarded = 0;
  long rssPeak = 0;
  uint64_t runs = 0;
  for (Clock::time_point next = start; next < end;) {
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
    queue.TakeFrames(taken, feed.enabledChannelCount);
    feed.PushPieces(taken.data(), taken.size(), settings.channelCount, &control);
    forwarded += taken.size();
    // Once a second: reading /proc costs more than a run's bookkeeping.
    if (++runs % 100 == 0) {
      const long rss = RssKb();
      if (rss > rssPeak) rssPeak = rss;
    }
  }
  const double cpu = CpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  link_stream_stop(session);
  control.ReleaseChannels();
  std::printf(
      "forward_baseline: %.1f s, %llu values forwarded, CPU %.1f %% of one core, "
      "RSS %.1f MB at most, %llu values lost\n",
      wall, static_cast<unsigned long long>(forwarded), cpu / wall * 100.0,
      static_cast<double>(rssPeak) / 1024.0, static_cast<unsigned long long>(queue.Lost()));
  return 0;
}
