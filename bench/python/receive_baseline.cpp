// The floor of a script's stream: the link alone, receiving and decoding the
// stream of a device with a sample callback that only counts what it is
// given. Connects, reads and checks conf.xml as the tarvo module does,
// streams for the given seconds, and prints one line with its CPU share of
// one core (the whole process, the link's I/O thread included) and the values
// it received. bench/python/stream_rate.py runs it beside the module's stream
// and prints the ratio of the two.
//
//   receive_baseline ADDRESS SECONDS
//
// Run it inside a network namespace with the device (tarvo-sim).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "device/conf.h"
#include "link/link.h"
#include "link/link.hpp"

namespace {

using namespace tarvo;

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Values received; the I/O thread adds, main reads once at the end.
std::atomic<uint64_t> received{0};

int32_t OnBlock(LinkSession*, void*, const int32_t*, int32_t count, const LinkStreamMark*) {
  if (count > 0) received.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
  return 0;
}

int Run(const std::string& host, double seconds) {
  link::Opened opened = link::open_and_wait(host, std::chrono::seconds(5));
  if (!opened.up()) {
    std::fprintf(stderr, "receive_baseline: no link to %s\n", host.c_str());
    return 1;
  }
  LinkSession* session = opened.session.get();
  device::DeviceConf conf;
  if (!conf.load(session, host).ok()) {
    std::fprintf(stderr, "receive_baseline: cannot read the device's conf.xml\n");
    return 1;
  }
  const double cpuStart = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (link_stream_start(session, &OnBlock, nullptr) < 0) {
    std::fprintf(stderr, "receive_baseline: the stream did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  link_stream_stop(session);
  const double cpu = CpuSeconds() - cpuStart;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("receive_baseline: %.2f s, %llu values received, CPU %.2f %% of one core\n", wall,
              static_cast<unsigned long long>(received.load()), cpu / wall * 100.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: receive_baseline ADDRESS SECONDS\n");
    return 2;
  }
  return Run(argv[1], std::atof(argv[2]));
}
