// The floor under the data server's writer thread: one thread writing the
// same bytes into as many files, with nothing in between. Each file takes
// what one device sends (56 channels of 4000 values every 10 ms) in writes
// of one chunk of a channel's dataset (32768 values, 128 KiB), the files
// in turn, as the writer thread takes its jobs; the kernel's copy into the
// page cache is then all the work.
//
//   bare_writer DIR FILES MEGABYTES
//
// Writes MEGABYTES (10^6 bytes) into each of FILES new files in DIR,
// removes them, and prints "bare writer MB/s X" on stdout.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR FILES MEGABYTES\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int files = std::max(1, std::atoi(argv[2]));
  const double megabytes = std::strtod(argv[3], nullptr);
  constexpr size_t kWrite = 32768 * sizeof(float);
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
  const auto start = std::chrono::steady_clock::now();
  int rc = 0;
  for (size_t w = 0; w < writes && rc == 0; ++w)
    for (int fd : fds)
      if (::write(fd, chunk.data(), kWrite) != static_cast<ssize_t>(kWrite)) rc = 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (size_t f = 0; f < fds.size(); ++f) {
    ::close(fds[f]);
    ::unlink(paths[f].c_str());
  }
  if (rc != 0) {
    std::perror("write");
    return 1;
  }
  std::printf("bare writer MB/s %.1f\n",
              static_cast<double>(writes * kWrite * fds.size()) / 1e6 / seconds);
  return 0;
}
