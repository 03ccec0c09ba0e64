// The 10 ms pump at full load: 56 channels at 400 kHz give 224000 values
// per run. Times one pump run (the queue exchange, the frame cut and
// PushSamples for every channel, into a control that accepts and discards)
// against a memcpy of the same bytes, and prints both rates. Then runs the
// feed thread's own pump on a stream queued every 10 ms, as the link's
// thread queues it, and prints what the feed thread measured of its runs
// and what the window thread's tick (Collect and Tick) costs beside it.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/feed_worker.h"
#include "bridge/sample_queue.h"
#include "bridge/server_feed.h"
#include "bridge/server_table.h"
#include "bridge/velk_server_ctrl.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::bridge::FeedTable;
using tarvo::bridge::FeedWorker;
using tarvo::bridge::SampleQueue;
using tarvo::bridge::ServerChannelTable;
using tarvo::bridge::ServerFeed;
using tarvo::settings::ChannelSettings;
using tarvo::settings::DeviceSettings;

namespace {

constexpr uint32_t kChannels = 56;
constexpr uint32_t kRate = 400000;
constexpr size_t kValuesPerRun = size_t{kChannels} * kRate / 100;  // 10 ms
constexpr int kRuns = 400;
// Runs of the stream queued for the feed thread's own pump: 2 s.
constexpr int kFedRuns = 200;

class DiscardingCtrl : public CVelkServerCtrl {
 public:
  int32_t PutData(int32_t, double, int32_t count, const float* values) override {
    sink += count > 0 ? values[count - 1] : 0.0f;  // keeps the conversion alive
    return 0;
  }
  float sink = 0.0f;
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  DeviceSettings settings;
  settings.channelCount = kChannels;
  settings.moduleCount = kChannels / 4;
  settings.frequency = kRate;
  for (ChannelSettings& c : settings.channels) c.resolution = 0.305f;
  ServerFeed feed;
  feed.Rebuild(settings, 1234);
  DiscardingCtrl control;
  SampleQueue queue;

  std::vector<int32_t> block(kValuesPerRun);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int32_t>(i * 2654435761u);
  const size_t bytes = block.size() * sizeof(int32_t);

  // Warm up both paths once.
  queue.Append(block.data(), block.size());
  feed.Pump(queue, true, kChannels, &control);
  std::vector<int32_t> copy(block.size());

  Clock::duration pumpTime{};
  for (int run = 0; run < kRuns; ++run) {
    queue.Append(block.data(), block.size());  // what the I/O thread queued
    const auto start = Clock::now();
    feed.Pump(queue, true, kChannels, &control);
    pumpTime += Clock::now() - start;
  }

  Clock::duration copyTime{};
  for (int run = 0; run < kRuns; ++run) {
    block[static_cast<size_t>(run)] ^= 1;  // a fresh source each time
    const auto start = Clock::now();
    std::memcpy(copy.data(), block.data(), bytes);
    copyTime += Clock::now() - start;
    if (copy[static_cast<size_t>(run)] != block[static_cast<size_t>(run)]) return 1;
  }

  // The feed thread's pump, on its own schedule, and the window's tick.
  Clock::duration tickTime{};
  std::string feedReport;
  {
    FeedWorker worker(true);
    auto table = std::make_shared<FeedTable>(ServerChannelTable::Of(settings, 1234));
    worker.Attach(std::make_unique<DiscardingCtrl>(), 1000, table);
    SampleQueue fed;
    fed.Clear(kChannels, SampleQueue::BoundFor(table->sampleRate, kChannels));
    worker.StartPumping(fed, table);
    auto due = Clock::now();
    for (int run = 0; run < kFedRuns; ++run) {
      fed.Append(block.data(), block.size());  // what the I/O thread queued
      const auto start = Clock::now();
      worker.Collect();
      worker.Tick();
      tickTime += Clock::now() - start;
      due += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(due);
    }
    worker.StopPumping(true);
    while (!worker.Settle()) {
    }
    feedReport = worker.PumpReport();
    if (fed.Lost() != 0)
      std::printf("the feed thread lost %llu values\n",
                  static_cast<unsigned long long>(fed.Lost()));
  }

  const double total = static_cast<double>(bytes) * kRuns;
  const double pumpRate = total / Seconds(pumpTime) / 1e9;
  const double copyRate = total / Seconds(copyTime) / 1e9;
  std::printf("%u channels at %u Hz: %zu values (%zu bytes) per 10 ms run, %d runs\n", kChannels,
              kRate, kValuesPerRun, bytes, kRuns);
  std::printf("pump run %.1f us, memcpy %.1f us (sink %g)\n", Seconds(pumpTime) / kRuns * 1e6,
              Seconds(copyTime) / kRuns * 1e6, static_cast<double>(control.sink));
  std::printf("pump GB/s %.3f memcpy GB/s %.3f ratio %.3f\n", pumpRate, copyRate,
              pumpRate / copyRate);
  std::printf("feed thread: %s\n", feedReport.c_str());
  std::printf("window thread per tick beside the feed thread: %.1f us\n",
              Seconds(tickTime) / kFedRuns * 1e6);
  return 0;
}
