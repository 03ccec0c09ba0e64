// PutData through the dispatch transport into the recording data server,
// run in-process: 56 channels, blocks of 4000 values per channel (10 ms at
// 400 kHz), as fast as the server takes them. Compares the float payload
// rate with what a full device brings (56 x 400000 x 4 bytes per second).
//
// dataserver_bench [--blocks N] [--dir DIR]
//   --blocks  rounds of 56 blocks to send (default 1000, 10 s of device time)
//   --dir     where the recording goes (default a temporary directory,
//             removed afterwards)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/velk_server_ctrl.h"
#include "dataserver/data_server.h"

namespace {

constexpr int kChannels = 56;
constexpr int kBlock = 4000;
constexpr double kDeviceMaxMBs = kChannels * 400000.0 * 4 / 1e6;  // 89.6

}  // namespace

int main(int argc, char** argv) {
  long rounds = 1000;
  std::string recordDir;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--blocks") && i + 1 < argc) {
      rounds = std::strtol(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) {
      recordDir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--blocks N] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }
  if (rounds < 1) rounds = 1;

  char pattern[] = "/tmp/tarvo-ds-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string scratch = pattern;
  std::filesystem::create_directory(scratch + "/run");
  std::filesystem::permissions(scratch + "/run", std::filesystem::perms::owner_all);
  if (recordDir.empty()) {
    recordDir = scratch + "/rec";
    std::filesystem::create_directory(recordDir);
  }
  ::setenv("XDG_RUNTIME_DIR", (scratch + "/run").c_str(), 1);

  DataServerOptions options;
  options.markerName = "/tarvo-bench-" + std::to_string(::getpid());
  options.recordingDir = recordDir;
  options.log = nullptr;
  DataServer server(options);
  if (server.start() != 0) {
    std::fprintf(stderr, "dataserver_bench: %s\n", server.error().c_str());
    return 1;
  }
  std::thread serving([&] { server.run(); });

  int rc = 0;
  {
    CVelkServerCtrl ctrl;
    if (!ctrl.Create(1000) || ctrl.AllocateChannels(kChannels) != 0) {
      std::fprintf(stderr, "dataserver_bench: cannot attach\n");
      rc = 1;
    }
    for (int c = 0; c < kChannels && rc == 0; ++c) {
      std::string key = "4d200000025_" + std::to_string(c);
      ctrl.SetChannelParams(c, "Tarvo 1234 ch" + std::to_string(c), "mV", 400000, 10000,
                            10000 / 2147483648.0f, 0.001f);
      ctrl.SetChannelId(c, key);
      ctrl.SetChannelDevice(c, "Tarvo 1234");
      ctrl.SetChannelState(c, 2);
    }
    std::vector<float> block(kBlock);
    for (int i = 0; i < kBlock; ++i) block[i] = static_cast<float>(i % 1000) * 0.01f;

    double t = ctrl.GetServerTime();
    auto start = std::chrono::steady_clock::now();
    long sent = 0;
    for (long r = 0; r < rounds && rc == 0; ++r) {
      t += 0.01;
      for (int c = 0; c < kChannels; ++c) {
        if (ctrl.PutData(c, t, kBlock, block.data()) != 0) {
          std::fprintf(stderr, "dataserver_bench: PutData refused at round %ld\n", r);
          rc = 1;
          break;
        }
        ++sent;
      }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ctrl.ReleaseChannels();
    double mb = static_cast<double>(sent) * kBlock * 4 / 1e6;
    double rate = mb / seconds;
    std::printf("calls %ld values %ld seconds %.3f calls/s %.0f\n", sent, sent * kBlock, seconds,
                sent / seconds);
    std::printf("putdata MB/s %.1f device-max MB/s %.1f ratio %.2f\n", rate, kDeviceMaxMBs,
                rate / kDeviceMaxMBs);
  }
  server.stop();
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return rc;
}
