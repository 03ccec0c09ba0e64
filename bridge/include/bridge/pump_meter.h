// What a pump costs the thread that runs it, measured around each run: the
// time inside each run and the time from one run's start to the next, so
// that a stream's end can report the busy share and whether the pump kept
// its 10 ms period. The feed thread measures its own pump this way
// (FeedWorker::PumpReport). Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvo::bridge {

class PumpMeter {
 public:
  using Clock = std::chrono::steady_clock;

  void Reset() { *this = PumpMeter(); }
  // Around one pump run.
  void Begin(Clock::time_point now) {
    if (runs > 0) {
      const Clock::duration gap = now - lastStart;
      gaps += gap;
      if (gap > longestGap) longestGap = gap;
    } else {
      first = now;
    }
    lastStart = now;
  }
  void End(Clock::time_point now) {
    const Clock::duration run = now - lastStart;
    busy += run;
    if (run > longestRun) longestRun = run;
    ++runs;
    last = now;
  }

  uint64_t Runs() const { return runs; }
  // Milliseconds inside the pump per second of streaming.
  double BusyMsPerSecond() const {
    const double span = Seconds(last - first);
    return span > 0 ? Seconds(busy) * 1000.0 / span : 0.0;
  }
  // One line: runs, busy share, longest run, mean and longest period.
  std::string Report() const {
    char text[200];
    const double meanGap = runs > 1 ? Seconds(gaps) * 1000.0 / static_cast<double>(runs - 1) : 0.0;
    std::snprintf(text, sizeof text,
                  "%llu pump runs, %.2f ms/s inside the pump (longest run %.2f ms), "
                  "period %.2f ms on average, longest %.2f ms",
                  static_cast<unsigned long long>(runs), BusyMsPerSecond(),
                  Seconds(longestRun) * 1000.0, meanGap, Seconds(longestGap) * 1000.0);
    return text;
  }

 private:
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  uint64_t runs = 0;
  Clock::time_point first{}, last{}, lastStart{};
  Clock::duration busy{}, gaps{}, longestRun{}, longestGap{};
};

}  // namespace tarvo::bridge
