// What the data server's window costs: the in-process server fed by one
// pipelined client with 56 channels of 4000-value PutData blocks (10 ms of a
// device at 400 kHz each), in one run
//
//   closed / open            the receive path alone (recording stopped), as
//                            fast as the server takes the values, without
//                            the window and with it open (8 channels on its
//                            scope); their ratio is the window's cost
//   closed rec / open rec    the same, recording: what the disk takes
//   paced                    the window open and recording, the client paced
//                            at the device's top rate (56 x 400 kHz): the
//                            window thread's CPU at full load
//   paced live               the same with the scope triggered (Normal, on
//                            the first channel's edges) and spectra of 8
//                            channels at 8192 lines, linear averaging over 8:
//                            the window thread's CPU and the monitor thread's
//                            (which triggers and transforms)
//
// The unpaced pairs run --rounds times, closed and open in turn, and the best
// of each is kept: other programs on the machine slow single runs by more
// than the window does. Each line gives the values taken in MB/s and as a
// ratio to the device's 89.6 MB/s, and the window thread's CPU time as
// percent of one core.
//
// window_bench [--seconds S] [--rounds N] [--depth D] [--dir DIR]
//   --seconds  of each phase (default 5)
//   --rounds   of the unpaced pairs (default 3)
//   --depth    calls the client keeps in flight (default 64)
//   --dir      where the server records (default a directory under /dev/shm,
//              so that the disk does not set the pace)
//
// Needs a display: run it as `scripts/netns-exec xvfb-run -a
// build/release/bench/dataserver/window_bench`.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/timer.h>

#include "bridge/dispatch_protocol.h"
#include "dataserver/data_server.h"
#include "dswindow/server_window.h"
#include "monitor/monitor.h"

using tarvo::bridge::dispatch_frame_size;
using tarvo::bridge::dispatch_parse;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchKind;
using tarvo::bridge::DispatchWriter;
using tarvo::dataserver::DataServer;
using tarvo::dataserver::DataServerOptions;
using tarvo::dataserver::EndWindowSystem;
using tarvo::dataserver::RunWindowLoop;
using tarvo::dataserver::ServerWindow;
using tarvo::dataserver::StartWindowSystem;

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::bridge::DISPATCH_FRAME_OK;
using tarvo::bridge::kDispatchAllocateChannels;
using tarvo::bridge::kDispatchPutData;
using tarvo::bridge::kDispatchSetChannelDevice;
using tarvo::bridge::kDispatchSetChannelId;
using tarvo::bridge::kDispatchSetChannelParams;
using tarvo::bridge::kDispatchSetChannelState;

constexpr int kChannels = 56;
constexpr int kBlock = 4000;                                // values per call
constexpr double kRate = 400000;                            // Hz
constexpr double kDeviceMBs = kChannels * kRate * 4 / 1e6;  // 89.6
constexpr auto kRound = std::chrono::milliseconds(10);

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// One connection that registers 56 channels and then keeps up to depth
// PutData calls in flight.
class Client {
 public:
  explicit Client(size_t depth) : depth_(depth) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool attach() {
    auto call = [&](auto&& add, int32_t id) {
      w_.begin(DispatchKind::Call, id, ++seq_);
      add();
      if (!send(w_.finish())) return false;
      ++sent_;
      return await(sent_) && lastResult_ == 0;
    };
    if (!call([&] { w_.add_long(kChannels); }, kDispatchAllocateChannels)) return false;
    for (int c = 0; c < kChannels; ++c) {
      char name[32], key[16];
      std::snprintf(name, sizeof name, "Tarvo 1234 %c%d", 'A' + c / 4, c % 4 + 1);
      std::snprintf(key, sizeof key, "k%d", c);
      bool ok = call(
                    [&] {
                      w_.add_long(c);
                      w_.add_text(name);
                      w_.add_text("mV");
                      w_.add_float(static_cast<float>(kRate));
                      w_.add_float(2000.0f);
                      w_.add_float(2000.0f / 2147483648.0f);
                      w_.add_float(0.001f);
                    },
                    kDispatchSetChannelParams) &&
                call(
                    [&] {
                      w_.add_long(c);
                      w_.add_text(key);
                    },
                    kDispatchSetChannelId) &&
                call(
                    [&] {
                      w_.add_long(c);
                      w_.add_text("Tarvo 1234");
                    },
                    kDispatchSetChannelDevice) &&
                call(
                    [&] {
                      w_.add_long(c);
                      w_.add_long(2);
                    },
                    kDispatchSetChannelState);
      if (!ok) return false;
    }
    return true;
  }

  bool put(int32_t channel, double time, const float* values, int32_t n) {
    if (sent_ - answered_ >= depth_ && !await(sent_ - depth_ + 1)) return false;
    w_.begin(DispatchKind::Call, kDispatchPutData, ++seq_);
    w_.add_long(channel);
    w_.add_double(time);
    w_.add_long(n);
    w_.add_float_array(values, static_cast<size_t>(n));
    if (!send(w_.finish())) return false;
    ++sent_;
    ++puts_;
    return true;
  }
  bool drain() { return await(sent_); }
  uint64_t puts() const { return puts_; }
  uint64_t refused() const { return refused_; }

 private:
  bool send(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
      ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // Reads answers until count of them have come.
  bool await(uint64_t count) {
    while (answered_ < count) {
      size_t size = 0;
      if (dispatch_frame_size({in_.data(), have_}, &size) == DISPATCH_FRAME_OK && have_ >= size) {
        DispatchFrame f;
        if (dispatch_parse({in_.data(), size}, &f) != DISPATCH_FRAME_OK) return false;
        lastResult_ = f.count > 0 ? f.values[0].l : -1;
        if (f.dispatchId == kDispatchPutData && lastResult_ != 0) ++refused_;
        std::memmove(in_.data(), in_.data() + size, have_ - size);
        have_ -= size;
        ++answered_;
        continue;
      }
      if (in_.size() - have_ < 4096) in_.resize(in_.size() * 2 + 65536);
      ssize_t k = ::recv(fd_, in_.data() + have_, in_.size() - have_, 0);
      if (k <= 0) return false;
      have_ += static_cast<size_t>(k);
    }
    return true;
  }

  size_t depth_;
  int fd_ = -1;
  DispatchWriter w_;
  uint32_t seq_ = 0;
  uint64_t sent_ = 0, answered_ = 0, puts_ = 0, refused_ = 0;
  int32_t lastResult_ = 0;
  std::vector<uint8_t> in_;
  size_t have_ = 0;
};

struct Options {
  double seconds = 5;
  int rounds = 3;
  size_t depth = 64;
  std::string dir;
};

struct Figures {
  double mbPerSecond = 0;
  double guiCpu = 0;      // share of one core
  double monitorCpu = 0;  // the monitor hub's thread, share of one core
  // Seen on screen, live: spectra with lines, their most lines, captures.
  size_t spectra = 0;
  size_t lines = 0;
  bool triggered = false;
  uint64_t refused = 0;
  bool ok = false;
};

// One phase: a server (with the window when window is set) and the client
// for opts.seconds.
Figures phase(const Options& opts, const std::string& name, bool window, bool paced, bool record,
              bool live = false) {
  Figures fig;
  const std::string dir = opts.dir + "/" + name;
  std::filesystem::create_directories(dir);
  auto hub = std::make_shared<tarvo::monitor::MonitorHub>();
  DataServerOptions o;
  o.socketPath = opts.dir + "/" + name + ".sock";
  o.recordingDir = dir;
  o.log = nullptr;
  o.record = record;
  if (window) o.monitor = hub;
  DataServer server(o);
  if (server.start() != 0) {
    std::fprintf(stderr, "window_bench: %s\n", server.error().c_str());
    return fig;
  }
  std::thread serving([&] { server.run(); });

  std::atomic<bool> done{false};
  std::thread feeding([&] {
    Client client(opts.depth);
    if (!client.connect(o.socketPath) || !client.attach()) {
      std::fprintf(stderr, "window_bench: the client cannot attach\n");
      done = true;
      return;
    }
    std::vector<float> block(kBlock);
    for (int i = 0; i < kBlock; ++i) block[i] = ((i / 32) % 2 ? 1000.0f : -1000.0f);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(opts.seconds));
    double t = 1.7e9;
    bool ok = true;
    for (long r = 0; ok && Clock::now() < end; ++r) {
      if (paced) std::this_thread::sleep_until(start + r * kRound);
      t += kBlock / kRate;
      for (int ch = 0; ok && ch < kChannels; ++ch) ok = client.put(ch, t, block.data(), kBlock);
    }
    ok = ok && client.drain();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fig.refused = client.refused();
    fig.mbPerSecond =
        static_cast<double>(client.puts() - client.refused()) * kBlock * 4 / 1e6 / seconds;
    fig.ok = ok;
    done = true;
  });

  if (window) {
    ServerWindow w(server, hub, [&] { return done.load(); });
    w.SetSpan(0.1);
    // Eight channels on the scope once the table has them; live, the
    // trigger on the first and the spectra of all eight.
    wxEvtHandler ticks;
    wxTimer ticker(&ticks);
    bool set = false;
    ticks.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      if (set) {
        // What the window shows, once set up.
        size_t shown = 0;
        for (const auto& v : w.Spectra())
          if (!v.spectrum.power.empty()) {
            ++shown;
            fig.lines = std::max(fig.lines, v.spectrum.lines());
          }
        fig.spectra = std::max(fig.spectra, shown);
        fig.triggered |= w.Scope().captured;
        return;
      }
      if (w.TableRows().size() < kChannels) return;
      for (int c = 0; c < 8; ++c) w.Tick({1, c}, true);
      set = true;
      if (live) {
        tarvo::monitor::TriggerRequest t;
        t.source = {1, 0};
        t.settings.mode = tarvo::monitor::TriggerMode::Normal;
        t.settings.level = 0;
        t.settings.pre = 0.1;
        t.seconds = 0.1;
        w.SetTrigger(t);
        tarvo::monitor::SpectrumRequest s;  // 25 Hz: 8192 lines at 400 kHz
        s.resolution = 25;
        s.averaging = tarvo::monitor::Averaging::Linear;
        s.averages = 8;
        w.SetSpectrum(s, {});
        for (int c = 0; c < 8; ++c) w.TickSpectrum({1, c}, true);
      }
    });
    ticker.Start(50);
    const double cpu0 = thread_cpu_seconds();
    const double monitor0 = hub->thread_cpu_seconds();
    const auto t0 = Clock::now();
    // The window's own loop, until it closes at the end of the phase.
    RunWindowLoop();
    ticker.Stop();
    const double cpu = thread_cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    fig.guiCpu = cpu / wall;
    fig.monitorCpu = (hub->thread_cpu_seconds() - monitor0) / wall;
  }
  feeding.join();
  server.stop();
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      opts.seconds = std::atof(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      opts.rounds = std::atoi(argv[++i]);
    else if (a == "--depth" && i + 1 < argc)
      opts.depth = static_cast<size_t>(std::atol(argv[++i]));
    else if (a == "--dir" && i + 1 < argc)
      opts.dir = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: window_bench [--seconds S] [--rounds N] [--depth D] [--dir DIR]\n");
      return 2;
    }
  }
  if (opts.seconds <= 0 || opts.depth == 0 || opts.rounds < 1) return 2;
  std::string scratch;
  if (opts.dir.empty()) {
    std::string pattern = (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                          std::string("/tarvo-window-bench-XXXXXX");
    if (!::mkdtemp(pattern.data())) return 1;
    scratch = opts.dir = pattern;
  }
  if (!StartWindowSystem(argc, argv)) {
    std::fprintf(stderr, "window_bench: no display (run it under xvfb-run)\n");
    return 1;
  }
  Figures closed, open, closedRec, openRec;
  auto best = [](Figures& kept, const Figures& f) {
    if (!kept.ok || (f.ok && f.mbPerSecond > kept.mbPerSecond)) kept = f;
  };
  for (int r = 0; r < opts.rounds; ++r) {
    best(closed, phase(opts, "closed", false, false, false));
    best(open, phase(opts, "open", true, false, false));
    best(closedRec, phase(opts, "closed-rec", false, false, true));
    best(openRec, phase(opts, "open-rec", true, false, true));
  }
  Figures paced = phase(opts, "paced", true, true, true);
  Figures live = phase(opts, "paced-live", true, true, true, true);
  EndWindowSystem();
  if (!scratch.empty()) std::filesystem::remove_all(scratch);

  auto line = [](const char* what, const Figures& f) {
    std::printf("window_bench: %-10s %7.1f MB/s (%.2f x the device)", what, f.mbPerSecond,
                f.mbPerSecond / kDeviceMBs);
    if (f.guiCpu > 0) std::printf(", window thread %.1f %% of one core", f.guiCpu * 100);
    if (f.monitorCpu > 0) std::printf(", monitor thread %.1f %%", f.monitorCpu * 100);
    if (f.spectra > 0)
      std::printf(" (%zu spectra of %zu lines%s)", f.spectra, f.lines,
                  f.triggered ? ", triggered" : "");
    if (f.refused)
      std::printf(", %llu PutData refused", static_cast<unsigned long long>(f.refused));
    std::printf("%s\n", f.ok ? "" : " (failed)");
  };
  line("closed", closed);
  line("open", open);
  line("closed rec", closedRec);
  line("open rec", openRec);
  line("paced", paced);
  line("paced live", live);
  if (closed.mbPerSecond > 0 && closedRec.mbPerSecond > 0)
    std::printf(
        "window_bench: open / closed = %.3f receiving, %.3f recording (the window may "
        "cost at most 10 %%)\n",
        open.mbPerSecond / closed.mbPerSecond, openRec.mbPerSecond / closedRec.mbPerSecond);
  return closed.ok && open.ok && closedRec.ok && openRec.ok && paced.ok && live.ok ? 0 : 1;
}
