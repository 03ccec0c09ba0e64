// Whether recordings written by more than one thread or process go faster
// on this machine than by one: the layout of the data server's files (an
// HDF5 file per recording, 56 float channels in unlimited datasets of
// 32768-value chunks, NaN fill, the 1.10 format in SWMR write mode), each
// channel's chunk appended as the writer thread does (the extent grown, the
// chunk written whole), the files shared out among the writers.
//
//   parallel_writer DIR FILES MEGABYTES WRITERS MODE
//
// MODE:
//   plain      each writer thread write()s its files' bytes, no library: how
//              far the kernel's write path itself goes with more threads
//   library    each writer thread makes the library's calls for its files
//              (H5Dset_extent, H5Dwrite_chunk); the thread-safe library runs
//              one call at a time under its global lock, the chunk's write
//              into the file included
//   direct     the library allocates each chunk as the extent grows (early
//              allocation, no fill) and says where it is
//              (H5Dget_chunk_info_by_coord), under its lock; the writer
//              thread writes the chunk's bytes there with pwrite on a
//              descriptor of its own, outside the lock
//   deferred   as `library`, the files opened through a small POSIX file
//              driver of this program's own: a chunk's bytes that the
//              library writes while its writer thread has asked for it are
//              noted, not written, and the thread writes them with pwrite
//              as soon as the library's call has returned, outside its
//              lock. The library allocates and indexes each chunk as
//              always (no early allocation, the NaN fill kept); only the
//              copy into the file leaves the lock.
//   processes  each writer a process of its own (fork), its own library,
//              writing its files as `library` does
//
// Writes MEGABYTES (10^6 bytes) into each of FILES new files in DIR,
// removes them, and prints "MODE WRITERS writers MB/s X cpu Y %" (the wall
// clock's MB/s of all writers together, and the CPU they took, in percent
// of one core).
#include <fcntl.h>
#include <hdf5.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kChannels = 56;
constexpr hsize_t kChunk = 32768;  // values per chunk
constexpr size_t kChunkBytes = kChunk * sizeof(float);
// Each file is flushed this often, as the writer thread flushes each
// recording.
constexpr auto kFlushEvery = std::chrono::milliseconds(500);

enum class Mode { Plain, Library, Direct, Deferred, Processes };

// The file driver of `deferred`: plain POSIX I/O, but the raw data the
// library writes while the calling thread's Deferral is armed is noted
// there, to be written by the thread once the library's call returns.
struct Deferral {
  bool armed = false;
  int fd = -1;
  std::vector<std::pair<haddr_t, std::pair<const void*, size_t>>> writes;
};
thread_local Deferral deferral;

struct DriverFile {
  H5FD_t pub;  // first: the library's part
  int fd = -1;
  haddr_t eoa = 0, eof = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

bool write_all(int fd, const void* data, size_t size, haddr_t addr) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(addr));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    addr += static_cast<haddr_t>(n);
  }
  return true;
}

H5FD_t* driver_open(const char* name, unsigned flags, hid_t, haddr_t) {
  int o = O_CLOEXEC | ((flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY);
  if (flags & H5F_ACC_TRUNC) o |= O_TRUNC;
  if (flags & H5F_ACC_CREAT) o |= O_CREAT;
  if (flags & H5F_ACC_EXCL) o |= O_EXCL;
  int fd = ::open(name, o, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto* f = new DriverFile;
  std::memset(&f->pub, 0, sizeof f->pub);
  f->fd = fd;
  f->eof = static_cast<haddr_t>(st.st_size);
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  return &f->pub;
}

DriverFile* of(H5FD_t* f) { return reinterpret_cast<DriverFile*>(f); }
const DriverFile* of(const H5FD_t* f) { return reinterpret_cast<const DriverFile*>(f); }

herr_t driver_close(H5FD_t* f) {
  const int rc = ::close(of(f)->fd);
  delete of(f);
  return rc == 0 ? 0 : -1;
}

int driver_cmp(const H5FD_t* a, const H5FD_t* b) {
  const auto key = [](const H5FD_t* f) { return std::make_pair(of(f)->dev, of(f)->ino); };
  return key(a) < key(b) ? -1 : key(b) < key(a) ? 1 : 0;
}

herr_t driver_query(const H5FD_t*, unsigned long* flags) {
  *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA |
           H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE |
           H5FD_FEAT_SUPPORTS_SWMR_IO | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  return 0;
}

haddr_t driver_get_eoa(const H5FD_t* f, H5FD_mem_t) { return of(f)->eoa; }
herr_t driver_set_eoa(H5FD_t* f, H5FD_mem_t, haddr_t addr) {
  of(f)->eoa = addr;
  return 0;
}
haddr_t driver_get_eof(const H5FD_t* f, H5FD_mem_t) { return of(f)->eof; }

herr_t driver_get_handle(H5FD_t* f, hid_t, void** handle) {
  *handle = &of(f)->fd;
  return 0;
}

herr_t driver_read(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(of(f)->fd, p, size, static_cast<off_t>(addr));
    if (n < 0) return -1;
    if (n == 0) {  // past the end of the file: zeros, as the library expects
      std::memset(p, 0, size);
      return 0;
    }
    p += n;
    size -= static_cast<size_t>(n);
    addr += static_cast<haddr_t>(n);
  }
  return 0;
}

herr_t driver_write(H5FD_t* f, H5FD_mem_t type, hid_t, haddr_t addr, size_t size,
                    const void* buffer) {
  DriverFile* d = of(f);
  if (deferral.armed && type == H5FD_MEM_DRAW) {
    deferral.fd = d->fd;
    deferral.writes.push_back({addr, {buffer, size}});
  } else if (!write_all(d->fd, buffer, size, addr)) {
    return -1;
  }
  d->eof = std::max<haddr_t>(d->eof, addr + size);
  return 0;
}

herr_t driver_truncate(H5FD_t* f, hid_t, hbool_t) {
  DriverFile* d = of(f);
  if (d->eoa == d->eof) return 0;
  if (::ftruncate(d->fd, static_cast<off_t>(d->eoa)) != 0) return -1;
  d->eof = d->eoa;
  return 0;
}

herr_t driver_lock(H5FD_t* f, hbool_t rw) {
  return ::flock(of(f)->fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0 ? 0 : -1;
}
herr_t driver_unlock(H5FD_t* f) { return ::flock(of(f)->fd, LOCK_UN) == 0 ? 0 : -1; }

hid_t deferring_driver() {
  static const H5FD_class_t cls = {
      "tarvo_bench_deferring",
      static_cast<haddr_t>(std::numeric_limits<off_t>::max()),
      H5F_CLOSE_WEAK,
      nullptr,  // terminate
      nullptr,  // sb_size
      nullptr,  // sb_encode
      nullptr,  // sb_decode
      0,
      nullptr,  // fapl_get
      nullptr,  // fapl_copy
      nullptr,  // fapl_free
      0,
      nullptr,  // dxpl_copy
      nullptr,  // dxpl_free
      driver_open,
      driver_close,
      driver_cmp,
      driver_query,
      nullptr,  // get_type_map
      nullptr,  // alloc
      nullptr,  // free
      driver_get_eoa,
      driver_set_eoa,
      driver_get_eof,
      driver_get_handle,
      driver_read,
      driver_write,
      nullptr,  // flush
      driver_truncate,
      driver_lock,
      driver_unlock,
      H5FD_FLMAP_DICHOTOMY,
  };
  static const hid_t id = H5FDregister(&cls);
  return id;
}

// The chunk writes noted while the library ran, written now, outside its
// lock.
bool write_deferred() {
  bool ok = true;
  for (const auto& [addr, what] : deferral.writes)
    ok = ok && write_all(deferral.fd, what.first, what.second, addr);
  deferral.writes.clear();
  return ok;
}

struct File {
  std::string path;
  int fd = -1;  // the writer's own descriptor (plain, direct)
  hid_t file = -1;
  std::vector<hid_t> sets;
  std::chrono::steady_clock::time_point flushed;
};

bool open_file(File& f, Mode mode) {
  if (mode == Mode::Plain) {
    f.fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return f.fd >= 0;
  }
  hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_cache(fapl, 0, 0, 0, 1.0);
  H5Pset_libver_bounds(fapl, H5F_LIBVER_V110, H5F_LIBVER_V110);
  if (mode == Mode::Deferred && H5Pset_driver(fapl, deferring_driver(), nullptr) < 0) return false;
  f.file = H5Fcreate(f.path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl);
  H5Pclose(fapl);
  if (f.file < 0) return false;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int c = 0; c < kChannels; ++c) {
    hsize_t dims[1] = {0}, maxDims[1] = {H5S_UNLIMITED}, chunk[1] = {kChunk};
    hid_t space = H5Screate_simple(1, dims, maxDims);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, chunk);
    H5Pset_fill_value(dcpl, H5T_NATIVE_FLOAT, &nan);
    if (mode == Mode::Direct) {
      // Each chunk is in the file once the extent covers it, unwritten.
      H5Pset_alloc_time(dcpl, H5D_ALLOC_TIME_EARLY);
      H5Pset_fill_time(dcpl, H5D_FILL_TIME_NEVER);
    } else {
      H5Pset_fill_time(dcpl, H5D_FILL_TIME_IFSET);
    }
    const std::string name = "ch" + std::to_string(c);
    hid_t set =
        H5Dcreate2(f.file, name.c_str(), H5T_IEEE_F32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Pclose(dcpl);
    H5Sclose(space);
    if (set < 0) return false;
    f.sets.push_back(set);
  }
  if (H5Fflush(f.file, H5F_SCOPE_LOCAL) < 0 || H5Fstart_swmr_write(f.file) < 0) return false;
  if (mode == Mode::Direct) {
    f.fd = ::open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (f.fd < 0) return false;
  }
  f.flushed = std::chrono::steady_clock::now();
  return true;
}

void close_file(File& f) {
  for (hid_t s : f.sets) H5Dclose(s);
  if (f.file >= 0) H5Fclose(f.file);
  if (f.fd >= 0) ::close(f.fd);
  ::unlink(f.path.c_str());
}

// Chunk number n of every channel of f.
bool write_round(File& f, Mode mode, hsize_t n, const float* chunk) {
  if (mode == Mode::Plain) {
    for (int c = 0; c < kChannels; ++c)
      if (::write(f.fd, chunk, kChunkBytes) != static_cast<ssize_t>(kChunkBytes)) return false;
    return true;
  }
  for (hid_t set : f.sets) {
    hsize_t size[1] = {(n + 1) * kChunk}, offset[1] = {n * kChunk};
    if (H5Dset_extent(set, size) < 0) return false;
    if (mode == Mode::Direct) {
      unsigned mask = 0;
      haddr_t addr = HADDR_UNDEF;
      hsize_t bytes = 0;
      if (H5Dget_chunk_info_by_coord(set, offset, &mask, &addr, &bytes) < 0 ||
          addr == HADDR_UNDEF || bytes != kChunkBytes)
        return false;
      // The library's lock is not held here.
      if (::pwrite(f.fd, chunk, kChunkBytes, static_cast<off_t>(addr)) !=
          static_cast<ssize_t>(kChunkBytes))
        return false;
    } else if (mode == Mode::Deferred) {
      deferral.armed = true;
      const bool written = H5Dwrite_chunk(set, H5P_DEFAULT, 0, offset, kChunkBytes, chunk) >= 0;
      deferral.armed = false;
      if (!write_deferred() || !written) return false;
    } else if (H5Dwrite_chunk(set, H5P_DEFAULT, 0, offset, kChunkBytes, chunk) < 0) {
      return false;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - f.flushed >= kFlushEvery) {
    if (H5Fflush(f.file, H5F_SCOPE_LOCAL) < 0) return false;
    f.flushed = now;
  }
  return true;
}

// One writer's files, round after round; false when anything failed.
bool write_files(std::vector<File>& files, Mode mode, hsize_t rounds) {
  std::vector<float> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 1000) * 0.01f;
  bool ok = true;
  for (File& f : files) ok = ok && open_file(f, mode);
  for (hsize_t r = 0; r < rounds && ok; ++r)
    for (File& f : files) ok = ok && write_round(f, mode, r, chunk.data());
  for (File& f : files) close_file(f);
  return ok;
}

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: %s DIR FILES MEGABYTES WRITERS plain|library|direct|deferred|processes\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int fileCount = std::max(1, std::atoi(argv[2]));
  const double megabytes = std::strtod(argv[3], nullptr);
  const int writers = std::clamp(std::atoi(argv[4]), 1, fileCount);
  const std::string modeName = argv[5];
  Mode mode;
  if (modeName == "plain")
    mode = Mode::Plain;
  else if (modeName == "library")
    mode = Mode::Library;
  else if (modeName == "direct")
    mode = Mode::Direct;
  else if (modeName == "deferred")
    mode = Mode::Deferred;
  else if (modeName == "processes")
    mode = Mode::Processes;
  else {
    std::fprintf(stderr, "parallel_writer: no mode %s\n", modeName.c_str());
    return 2;
  }
  const auto rounds = static_cast<hsize_t>(megabytes * 1e6 / (kChannels * kChunkBytes));
  // The files shared out in turn.
  std::vector<std::vector<File>> shares(static_cast<size_t>(writers));
  for (int f = 0; f < fileCount; ++f) {
    File file;
    file.path = dir + "/parallel-" + std::to_string(f) + ".h5";
    shares[static_cast<size_t>(f % writers)].push_back(file);
  }
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  double cpu = 0;
  if (mode == Mode::Processes) {
    std::vector<pid_t> children;
    for (auto& share : shares) {
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(write_files(share, Mode::Library, rounds) ? 0 : 1);
      if (pid < 0) ok = false;
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      if (pid > 0 &&
          (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
        ok = false;
    }
    cpu = cpu_seconds(RUSAGE_CHILDREN);
  } else {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    std::atomic<bool> allOk{true};
    std::vector<std::thread> threads;
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    for (auto& share : shares)
      threads.emplace_back([&, s = &share] {
        if (!write_files(*s, mode, rounds)) allOk = false;
      });
    for (auto& t : threads) t.join();
    ok = allOk;
    cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "parallel_writer: %s with %d writers failed\n", modeName.c_str(), writers);
    return 1;
  }
  const double mb = static_cast<double>(rounds * kChannels * kChunkBytes) * fileCount / 1e6;
  std::printf("%s %d writers MB/s %.1f cpu %.0f %%\n", modeName.c_str(), writers, mb / seconds,
              cpu / seconds * 100);
  return 0;
}
