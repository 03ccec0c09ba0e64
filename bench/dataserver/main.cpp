// PutData into the real recording data server (tarvo-dataserver, run as a
// child process) and how its figures compare with what a full device brings:
// 56 channels x 400 kHz x 4 bytes = 89.6 MB/s, one PutData of 4000 values per
// channel per 10 ms.
//
//   one-at-a-time  the bridge's control, one call and its answer at a time,
//                  as fast as the server answers
//   pipelined      a client that keeps up to --depth calls in flight, as fast
//                  as the server answers
//   clients N      N clients at once, each paced at the device's top rate for
//                  --seconds, recording to memory (tmpfs) and to disk
//   limit          the most --clients (16) paced for --seconds to tmpfs: the
//                  share of a core its busiest thread (the writer thread)
//                  took gives the writer's limit; then bare_writer writes the
//                  same bytes into as many files, and the line gives the
//                  ratio of the two (the kernel's copy into the page cache
//                  is the floor). The figure holds for a server with one
//                  writer thread: it takes the busiest thread's share as
//                  what would run out first
//   contention     bare_writer alone and while --clients (16) devices' streams
//                  are received beside it without a server, in turn, 3 times:
//                  the writing thread's MB per CPU second in each, and their
//                  ratio (what the receivers' socket buffers and batches cost
//                  the kernel's write path)
//   parallel       parallel_writer: --clients (16) files of the server's
//                  layout, --seconds of a device each, by 1, 2 and 4 writers
//                  (threads, threads writing chunks outside the library's
//                  lock in two ways, processes),
//                  and plain writes by as many threads, in turn
//   memory         one device paced for 30 s (or --seconds): the line's rss
//                  is the server's peak resident memory
//
// Each figure is printed as a ratio to the device's rate (for N clients, to
// N devices), with the server's peak resident memory and its CPU (percent of
// one core) while the values flow, measured from /proc.
//
// dataserver_bench [--rounds N] [--depth D] [--clients 1,4,8,16] [--seconds S]
//                  [--dir DIR]
//                  [--only one|pipelined|clients|limit|contention|parallel|memory]
//                  [--server PATH]
//   --rounds   rounds of 56 calls for the first two lines (default 1000, 10 s
//              of device time)
//   --dir      the disk to record to (default a directory under /tmp)
//   --server   the tarvo-dataserver to run (default the one built with this)
//
// Run it in a network namespace of its own (scripts/netns-exec). As root it
// also takes a mount namespace with a /dev/shm of its own, so that the
// server's presence marker is seen by no other program, and records "to
// memory" in a tmpfs mounted there.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/dispatch_protocol.h"
#include "bridge/velk_server_ctrl.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::bridge::dispatch_frame_size;
using tarvo::bridge::dispatch_parse;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchKind;
using tarvo::bridge::DispatchType;
using tarvo::bridge::DispatchWriter;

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
constexpr int kBlock = 4000;                                   // values per call
constexpr double kDeviceMBs = kChannels * 400000.0 * 4 / 1e6;  // 89.6
constexpr auto kRound = std::chrono::milliseconds(10);         // one pump run

std::string scratch;
// The server run (--server).
std::string serverPath = TARVO_DATASERVER_PATH;

// The server as a child process, recording to dir.
struct Server {
  pid_t pid = -1;
  std::string log;

  bool start(const std::string& dir, const std::string& name) {
    log = scratch + "/" + name + ".log";
    std::string socket = scratch + "/run/" + CVelkServerCtrl::GetClsid();
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(serverPath.c_str(), "tarvo-dataserver", "--headless", "--dir", dir.c_str(), nullptr);
      ::_exit(127);
    }
    // Up once its socket answers.
    for (int i = 0; i < 500; ++i) {
      CVelkServerCtrl probe;
      if (probe.Create(1000) && probe.CheckServer() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "dataserver_bench: the server did not start; see %s\n", log.c_str());
    return false;
  }
  // utime + stime (or stime alone, the kernel's share) in seconds of a
  // /proc stat file (a process's or a thread's); 0 when it cannot be read.
  static double cpu_of(const std::string& stat, bool kernelOnly = false) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.rfind(')') == std::string::npos) return 0;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(kernelOnly ? stime : utime + stime) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  double cpu() const { return cpu_of("/proc/" + std::to_string(pid) + "/stat"); }
  // CPU seconds of each of its threads, all and in the kernel, by thread id.
  struct ThreadCpu {
    std::string id;
    double all, kernel;
  };
  std::vector<ThreadCpu> thread_cpu() const {
    std::vector<ThreadCpu> all;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto& e : std::filesystem::directory_iterator(tasks, ec))
      all.push_back({e.path().filename().string(), cpu_of(e.path() / "stat"),
                     cpu_of(e.path() / "stat", true)});
    return all;
  }
  // Peak resident memory in MB.
  double peak_rss() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // The server's lines that say why values were refused, for the reader.
  void show_refusals() const {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
      if (line.find("slower") != std::string::npos || line.find("refused") != std::string::npos)
        std::fprintf(stderr, "  server: %s\n", line.c_str());
  }
};

// A client of the wire format itself, with up to depth calls in flight: the
// sender waits only when that many are unanswered; a thread of its own reads
// the answers and checks that they come in order.
class Client {
 public:
  explicit Client(size_t depth) : depth_(std::max<size_t>(1, depth)) {}
  ~Client() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool connect() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = scratch + "/run/" + CVelkServerCtrl::GetClsid();
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    reader_ = std::thread([this] { read_answers(); });
    return true;
  }

  // Attaches and registers 56 channels as the window does.
  bool attach() {
    int32_t n = kChannels;
    call(kDispatchAllocateChannels, [&](DispatchWriter& w) { w.add_long(n); });
    for (int c = 0; c < kChannels; ++c) {
      std::string name = "Tarvo 1234 ch" + std::to_string(c);
      std::string key = "4d200000025_" + std::to_string(c);
      call(kDispatchSetChannelParams, [&](DispatchWriter& w) {
        w.add_long(c);
        w.add_text(name);
        w.add_text("mV");
        w.add_float(400000);
        w.add_float(10000);
        w.add_float(10000 / 2147483648.0f);
        w.add_float(0.001f);
      });
      call(kDispatchSetChannelId, [&](DispatchWriter& w) {
        w.add_long(c);
        w.add_text(key);
      });
      call(kDispatchSetChannelDevice, [&](DispatchWriter& w) {
        w.add_long(c);
        w.add_text("Tarvo 1234");
      });
      call(kDispatchSetChannelState, [&](DispatchWriter& w) {
        w.add_long(c);
        w.add_long(2);
      });
    }
    drain();
    return !failed_ && refused_ == 0;
  }

  void put(int32_t channel, double time, const float* values, size_t count) {
    call(
        kDispatchPutData,
        [&](DispatchWriter& w) {
          w.add_long(channel);
          w.add_double(time);
          w.add_long(static_cast<int32_t>(count));
          w.add_float_array_external(count);
        },
        values, count);
  }

  // Waits for every answer.
  void drain() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return answered_ == sent_ || failed_; });
  }
  bool failed() const { return failed_; }
  uint64_t refused() const { return refused_; }
  uint64_t sent() const { return sent_; }

 private:
  template <typename Fill>
  void call(int32_t id, Fill fill, const float* floats = nullptr, size_t count = 0) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return sent_ - answered_ < depth_ || failed_; });
      if (failed_) return;
    }
    writer_.begin(DispatchKind::Call, id, static_cast<uint32_t>(sent_ + 1));
    fill(writer_);
    std::span<const uint8_t> head = writer_.finish();
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++sent_;
      lastWasPut_.push_back(id == kDispatchPutData);
    }
    iovec parts[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                      {const_cast<float*>(floats), count * sizeof(float)}};
    size_t total = head.size() + count * sizeof(float);
    size_t done = 0;
    while (done < total) {
      iovec rest[2];
      int n = 0;
      size_t skip = done;
      for (auto& p : parts) {
        if (skip >= p.iov_len) {
          skip -= p.iov_len;
          continue;
        }
        rest[n++] = {static_cast<uint8_t*>(p.iov_base) + skip, p.iov_len - skip};
        skip = 0;
      }
      msghdr m{};
      m.msg_iov = rest;
      m.msg_iovlen = static_cast<size_t>(n);
      ssize_t w = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (w <= 0) {
        std::lock_guard<std::mutex> hold(lock_);
        failed_ = true;
        changed_.notify_all();
        return;
      }
      done += static_cast<size_t>(w);
    }
  }

  void read_answers() {
    std::vector<uint8_t> in(1 << 16);
    size_t have = 0;
    uint32_t expect = 1;
    for (;;) {
      ssize_t n = ::recv(fd_, in.data() + have, in.size() - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      size_t pos = 0, size = 0;
      DispatchFrame f;
      while (dispatch_frame_size({in.data() + pos, have - pos}, &size) == DISPATCH_FRAME_OK &&
             have - pos >= size) {
        bool ok = dispatch_parse({in.data() + pos, size}, &f) == DISPATCH_FRAME_OK &&
                  f.kind == DispatchKind::Result && f.sequence == expect++;
        pos += size;
        std::lock_guard<std::mutex> hold(lock_);
        if (!ok) {
          failed_ = true;
        } else if (f.values[0].type == DispatchType::Long && f.values[0].l != 0) {
          ++refused_;
          if (lastWasPut_.front()) refusedValues_ += kBlock;
        }
        lastWasPut_.erase(lastWasPut_.begin());
        ++answered_;
        changed_.notify_all();
      }
      std::memmove(in.data(), in.data() + pos, have - pos);
      have -= pos;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (answered_ != sent_) failed_ = true;
    changed_.notify_all();
  }

  const size_t depth_;
  int fd_ = -1;
  DispatchWriter writer_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t sent_ = 0, answered_ = 0, refused_ = 0, refusedValues_ = 0;
  std::vector<bool> lastWasPut_;
  bool failed_ = false;
};

std::vector<float> block_values() {
  std::vector<float> block(kBlock);
  for (int i = 0; i < kBlock; ++i) block[i] = static_cast<float>(i % 1000) * 0.01f;
  return block;
}

void print_line(const char* what, double mb, double seconds, double devices, const Server& s,
                double cpu, uint64_t refused) {
  double ratio = mb / seconds / (kDeviceMBs * devices);
  std::printf("%s ratio %.2f rss %.0f MB cpu %.0f %% (%.1f MB/s in %.2f s%s)\n", what, ratio,
              s.peak_rss(), cpu / seconds * 100, mb / seconds, seconds,
              refused ? (", " + std::to_string(refused) + " calls refused").c_str() : "");
  std::fflush(stdout);
}

// The bridge's control, one call at a time.
int one_at_a_time(const std::string& dir, long rounds) {
  Server server;
  if (!server.start(dir, "one")) return 1;
  int rc = 0;
  {
    CVelkServerCtrl ctrl;
    if (!ctrl.Create(1000) || ctrl.AllocateChannels(kChannels) != 0) rc = 1;
    for (int c = 0; c < kChannels && rc == 0; ++c) {
      ctrl.SetChannelParams(c, "Tarvo 1234 ch" + std::to_string(c), "mV", 400000, 10000,
                            10000 / 2147483648.0f, 0.001f);
      ctrl.SetChannelId(c, "4d200000025_" + std::to_string(c));
      ctrl.SetChannelDevice(c, "Tarvo 1234");
      ctrl.SetChannelState(c, 2);
    }
    auto block = block_values();
    double t = ctrl.GetServerTime();
    double cpu0 = server.cpu();
    auto start = Clock::now();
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
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = server.cpu() - cpu0;
    ctrl.ReleaseChannels();
    print_line("one-at-a-time", static_cast<double>(sent) * kBlock * 4 / 1e6, seconds, 1, server,
               cpu, 0);
  }
  server.stop();
  return rc;
}

// Clients of the wire format, depth calls in flight each, paced at paced
// times the device's rate, or as fast as the server answers (0).
int streaming(const char* what, const std::string& dir, int clients, size_t depth, long rounds,
              double paced, double* rate = nullptr, double* busiest = nullptr,
              double* busiestKernel = nullptr) {
  Server server;
  if (!server.start(dir, what)) return 1;
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    all.push_back(std::make_unique<Client>(depth));
    if (!all.back()->connect() || !all.back()->attach()) {
      std::fprintf(stderr, "dataserver_bench: client %d cannot attach; see %s\n", i,
                   server.log.c_str());
      server.stop();
      return 1;
    }
  }
  auto block = block_values();
  double cpu0 = server.cpu();
  const auto threads0 = server.thread_cpu();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& c : all)
    threads.emplace_back([&, client = c.get()] {
      double t = 1.7e9;
      for (long r = 0; r < rounds && !client->failed(); ++r) {
        // Behind its time, a client sends at once, as the pump does with a
        // backlog.
        if (paced > 0)
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<Clock::duration>(r * kRound / paced));
        t += 0.01;
        for (int ch = 0; ch < kChannels; ++ch) client->put(ch, t, block.data(), kBlock);
      }
      client->drain();
    });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = server.cpu() - cpu0;
  if (busiest) {
    // The busiest thread of the server: its writer thread.
    *busiest = 0;
    for (const auto& now : server.thread_cpu())
      for (const auto& then : threads0)
        if (now.id == then.id && (now.all - then.all) / seconds > *busiest) {
          *busiest = (now.all - then.all) / seconds;
          if (busiestKernel) *busiestKernel = (now.kernel - then.kernel) / seconds;
        }
  }
  uint64_t refused = 0, puts = 0;
  bool failed = false;
  for (auto& c : all) {
    refused += c->refused();
    puts += c->sent() - 4 * kChannels - 1;
    failed |= c->failed();
  }
  double mb = static_cast<double>(puts - refused) * kBlock * 4 / 1e6;
  print_line(what, mb, seconds, clients, server, cpu, refused);
  if (refused || failed) server.show_refusals();
  all.clear();
  server.stop();
  if (rate) *rate = mb / seconds;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove(e.path(), ec);
  return failed ? 1 : 0;
}

// One run of bare_writer: MB/s of the wall clock and of its writing
// thread's CPU time; false when it failed.
bool bare_writer(const std::string& dir, int files, double perFileMB, int load, double* wall,
                 double* cpu) {
  const std::string command = std::string(TARVO_BARE_WRITER_PATH) + " '" + dir + "' " +
                              std::to_string(files) + " " + std::to_string(perFileMB) + " " +
                              std::to_string(load);
  FILE* out = ::popen(command.c_str(), "r");
  bool ok = out && std::fscanf(out, "bare writer MB/s %lf cpu-MB/s %lf", wall, cpu) == 2;
  if (out) ok = ::pclose(out) == 0 && ok;
  return ok;
}

// The server's writer thread at its limit: n clients as fast as it answers,
// each rounds of 56 calls, against the bare writer of the same bytes into n
// files on the same disk, in one run.
int limit(const std::string& dir, int n, size_t depth, long rounds) {
  const std::string what = "limit " + std::to_string(n) + " paced";
  double sent = 0, busy = 0, kernel = 0;
  int rc = streaming(what.c_str(), dir, n, depth, rounds, 1, &sent, &busy, &kernel);
  // The writer thread kept up using busy of a core: at its limit it takes
  // that much more.
  const double server = busy > 0 ? sent / busy : 0;
  const double perFile = static_cast<double>(rounds) * kChannels * kBlock * 4 / 1e6;
  double bare = 0, bareCpu = 0;
  if (!bare_writer(dir, n, perFile, 0, &bare, &bareCpu)) rc = 1;
  if (rc == 0 && bare > 0)
    std::printf(
        "writer limit %d files: server writer thread %.0f %% of a core (%.0f %% in the kernel), "
        "%.1f MB/s at the limit (%.1f devices), bare writer %.1f MB/s (%.1f devices, %.1f MB per "
        "CPU s), ratio %.2f\n",
        n, busy * 100, kernel * 100, server, server / kDeviceMBs, bare, bare / kDeviceMBs, bareCpu,
        server / bare);
  std::fflush(stdout);
  return rc;
}

// The bare writer alone and beside n devices' streams received, in turn.
int contention(const std::string& dir, int n, long rounds) {
  const double perFile = static_cast<double>(rounds) * kChannels * kBlock * 4 / 1e6;
  for (int run = 0; run < 3; ++run) {
    double aloneWall = 0, alone = 0, loadedWall = 0, loaded = 0;
    if (!bare_writer(dir, n, perFile, 0, &aloneWall, &alone) ||
        !bare_writer(dir, n, perFile, n, &loadedWall, &loaded) || alone <= 0) {
      std::fprintf(stderr, "dataserver_bench: bare_writer failed\n");
      return 1;
    }
    std::printf(
        "contention %d files: bare writer alone %.1f MB per CPU s (%.1f MB/s), beside %d "
        "devices received %.1f MB per CPU s (%.1f MB/s), ratio %.2f\n",
        n, alone, aloneWall, n, loaded, loadedWall, loaded / alone);
    std::fflush(stdout);
  }
  return 0;
}

// parallel_writer's modes with 1, 2 and 4 writers, in turn.
int parallel(const std::string& dir, int n, long rounds) {
  const double perFile = static_cast<double>(rounds) * kChannels * kBlock * 4 / 1e6;
  int rc = 0;
  for (int writers : {1, 2, 4})
    for (const char* mode : {"plain", "library", "direct", "deferred", "processes"}) {
      const std::string command = std::string(TARVO_PARALLEL_WRITER_PATH) + " '" + dir + "' " +
                                  std::to_string(n) + " " + std::to_string(perFile) + " " +
                                  std::to_string(writers) + " " + mode;
      std::fflush(stdout);
      if (std::system(command.c_str()) != 0) rc = 1;
    }
  return rc;
}

std::vector<int> parse_list(const char* text) {
  std::vector<int> v;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (int n = std::atoi(item.c_str()); n > 0) v.push_back(n);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  long rounds = 1000;
  size_t depth = 56;
  double seconds = 3;
  std::vector<int> counts = {1, 4, 8, 16};
  std::string disk, only;
  bool secondsGiven = false;
  for (int i = 1; i < argc; i += 2) {  // each option with its value
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--rounds" && v) {
      rounds = std::max(1L, std::strtol(v, nullptr, 10));
    } else if (a == "--depth" && v) {
      depth = static_cast<size_t>(std::max(1L, std::strtol(v, nullptr, 10)));
    } else if (a == "--clients" && v) {
      counts = parse_list(v);
    } else if (a == "--seconds" && v) {
      seconds = std::max(0.1, std::strtod(v, nullptr));
      secondsGiven = true;
    } else if (a == "--dir" && v) {
      disk = v;
    } else if (a == "--only" && v) {
      only = v;
    } else if (a == "--server" && v) {
      serverPath = v;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rounds N] [--depth D] [--clients 1,4,8,16] [--seconds S] "
                   "[--dir DIR] [--only one|pipelined|clients|limit|contention|parallel|"
                   "memory] [--server PATH]\n",
                   argv[0]);
      return 2;
    }
  }

  // A /dev/shm of our own: the server's marker is the user's name there.
  bool privateShm = ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64m,mode=1777") == 0;
  if (!privateShm)
    std::fprintf(stderr,
                 "dataserver_bench: no private /dev/shm (needs root); the marker is "
                 "shared with this machine\n");

  char pattern[] = "/tmp/tarvo-ds-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  scratch = pattern;
  std::filesystem::create_directory(scratch + "/run");
  std::filesystem::permissions(scratch + "/run", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (scratch + "/run").c_str(), 1);
  if (disk.empty()) {
    disk = scratch + "/disk";
    std::filesystem::create_directory(disk);
  }
  // Memory enough for the largest run, and the recordings are removed after
  // each.
  std::string memory = scratch + "/tmpfs";
  std::filesystem::create_directory(memory);
  int most = counts.empty() ? 1 : *std::max_element(counts.begin(), counts.end());
  const double memorySeconds = secondsGiven ? seconds : 30;
  double needMB =
      std::max<double>({rounds * kChannels * kBlock * 4 / 1e6, most * kDeviceMBs * (seconds + 1),
                        only.empty() || only == "memory" ? kDeviceMBs * (memorySeconds + 1) : 0}) *
          1.1 +
      64;
  std::string size = "size=" + std::to_string(static_cast<long>(needMB)) + "m";
  bool haveTmpfs = privateShm && ::mount("tmpfs", memory.c_str(), "tmpfs", 0, size.c_str()) == 0;
  if (!haveTmpfs) std::fprintf(stderr, "dataserver_bench: no tmpfs; memory lines left out\n");

  std::signal(SIGPIPE, SIG_IGN);
  int rc = 0;
  if (only.empty() || only == "one") rc |= one_at_a_time(disk, rounds);
  if (only.empty() || only == "pipelined") {
    std::string what = "pipelined depth " + std::to_string(depth) + " disk";
    rc |= streaming(what.c_str(), disk, 1, depth, rounds, 0);
  }
  if (only.empty() || only == "clients") {
    long paced = static_cast<long>(seconds * 100);
    for (int n : counts) {
      for (int toDisk = 0; toDisk < 2; ++toDisk) {
        if (!toDisk && !haveTmpfs) continue;
        std::string what = "clients " + std::to_string(n) + (toDisk ? " disk " : " tmpfs");
        rc |= streaming(what.c_str(), toDisk ? disk : memory, n, depth, paced, 1);
      }
    }
  }
  if (only.empty() || only == "limit") {
    const int n = counts.empty() ? 16 : *std::max_element(counts.begin(), counts.end());
    rc |= limit(haveTmpfs ? memory : disk, n, depth, static_cast<long>(seconds * 100));
  }
  if (only == "contention") {
    const int n = counts.empty() ? 16 : *std::max_element(counts.begin(), counts.end());
    rc |= contention(haveTmpfs ? memory : disk, n, static_cast<long>(seconds * 100));
  }
  if (only == "parallel") {
    const int n = counts.empty() ? 16 : *std::max_element(counts.begin(), counts.end());
    rc |= parallel(haveTmpfs ? memory : disk, n, static_cast<long>(seconds * 100));
  }
  if (only.empty() || only == "memory") {
    // One device for 30 s (or --seconds): the server's peak resident memory.
    const long paced = static_cast<long>(memorySeconds * 100);
    rc |= streaming("memory 1 device", haveTmpfs ? memory : disk, 1, depth, paced, 1);
  }
  if (haveTmpfs) ::umount(memory.c_str());
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return rc;
}
