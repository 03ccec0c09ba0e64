// The floor under the data server's writer thread: one thread writing the
// same bytes into as many files, with nothing in between. Each file takes
// what one device sends (56 channels of 4000 values every 10 ms) in writes
// of one chunk of a channel's dataset (32768 values, 128 KiB), the files
// in turn, as the writer thread takes its jobs; the kernel's copy into the
// page cache is then all the work.
//
//   bare_writer DIR FILES MEGABYTES [LOAD]
//
// Writes MEGABYTES (10^6 bytes) into each of FILES new files in DIR,
// removes them, and prints "bare writer MB/s X cpu-MB/s Y" on stdout: X of
// the wall clock, Y of the writing thread's own CPU time (user + system).
//
// LOAD (default 0) connections take what LOAD devices send meanwhile, as
// the server's connection threads do, without a server: a sender per
// connection paced at the device's rate over a local stream socket, a
// receiver that reads it and copies it into batches of a chunk, each
// allocated as it fills and freed once full. The writing thread then pays
// whatever the receivers' socket buffers and batches cost it in the
// kernel's page allocation; its CPU figure is the one to set against the
// server's writer thread.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kWrite = 32768 * sizeof(float);  // one chunk, bytes
constexpr size_t kCall = 4000 * sizeof(float);    // one PutData's values, bytes
constexpr int kChannels = 56;
constexpr auto kRound = std::chrono::milliseconds(10);  // a round of 56 calls

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One device's stream over a socket pair, until stop.
void send_device(int fd, const std::atomic<bool>& stop) {
  std::vector<char> call(kCall + 64, 1);  // a call's values and a header's worth
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; !stop.load(std::memory_order_relaxed); ++r) {
    std::this_thread::sleep_until(start + r * kRound);
    for (int c = 0; c < kChannels; ++c)
      for (size_t done = 0; done < call.size();) {
        ssize_t n = ::send(fd, call.data() + done, call.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
  }
}

// Reads what send_device() sends into chunk-sized batches, one a channel's
// worth at a time, each freed once full (as a batch is once written).
void receive_device(int fd) {
  std::vector<char> in(1 << 18);
  std::unique_ptr<char[]> batch;
  size_t filled = kWrite;
  for (;;) {
    ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n <= 0) return;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      if (filled == kWrite) {
        batch.reset(new char[kWrite]);
        filled = 0;
      }
      const size_t take = std::min(kWrite - filled, static_cast<size_t>(n) - at);
      std::memcpy(batch.get() + filled, in.data() + at, take);
      filled += take;
      at += take;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s DIR FILES MEGABYTES [LOAD]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int files = std::max(1, std::atoi(argv[2]));
  const double megabytes = std::strtod(argv[3], nullptr);
  const int load = argc == 5 ? std::max(0, std::atoi(argv[4])) : 0;
  const size_t writes = static_cast<size_t>(megabytes * 1e6 / kWrite);
  std::vector<float> chunk(kWrite / sizeof(float));
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 1000) * 0.01f;
  std::vector<int> fds;
  std::vector<std::string> paths;
  for (int f = 0; f < files; ++f) {
    paths.push_back(dir + "/bare-" + std::to_string(f) + ".bin");
    int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror(paths.back().c_str());
      return 1;
    }
    fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> loadThreads;
  std::vector<int> sockets;
  for (int l = 0; l < load; ++l) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      std::perror("socketpair");
      return 1;
    }
    sockets.insert(sockets.end(), {pair[0], pair[1]});
    loadThreads.emplace_back(send_device, pair[0], std::cref(stop));
    loadThreads.emplace_back(receive_device, pair[1]);
  }
  // The load settles before the writes begin.
  if (load > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu0 = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  int rc = 0;
  for (size_t w = 0; w < writes && rc == 0; ++w)
    for (int fd : fds)
      if (::write(fd, chunk.data(), kWrite) != static_cast<ssize_t>(kWrite)) rc = 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = thread_cpu_seconds() - cpu0;
  stop.store(true);
  for (int s : sockets) ::shutdown(s, SHUT_RDWR);
  for (auto& t : loadThreads) t.join();
  for (int s : sockets) ::close(s);
  for (size_t f = 0; f < fds.size(); ++f) {
    ::close(fds[f]);
    ::unlink(paths[f].c_str());
  }
  if (rc != 0) {
    std::perror("write");
    return 1;
  }
  const double mb = static_cast<double>(writes * kWrite * fds.size()) / 1e6;
  std::printf("bare writer MB/s %.1f cpu-MB/s %.1f\n", mb / seconds, cpu > 0 ? mb / cpu : 0);
  return 0;
}
