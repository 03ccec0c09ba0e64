// The recordings' file driver: POSIX reads and writes at offsets, the
// file's end as the library sets it, flock for the library's file locks,
// and raw data written later, outside the library's lock, while the
// calling thread has asked for that (write_chunk_outside_lock()).
#include "file_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace tarvo::recording {
namespace {

// One open file. pub comes first: the library's handle is its address.
struct DriverFile {
  H5FD_t pub;
  int fd = -1;
  haddr_t eoa = 0;  // the end the library has allocated up to
  haddr_t eof = 0;  // the file's size, with the writes noted below
  dev_t dev = 0;
  ino_t ino = 0;
};

// Raw data the library wrote during this thread's current call, to be
// written once the call returns. Only while armed; the bytes stay the
// caller's (write_chunk_outside_lock()'s data), so nothing is copied.
struct Noted {
  int fd;
  haddr_t addr;
  const void* data;
  size_t size;
};
struct Deferral {
  bool armed = false;
  std::vector<Noted> writes;
};
thread_local Deferral deferral;

DriverFile* of(H5FD_t* f) { return reinterpret_cast<DriverFile*>(f); }
const DriverFile* of(const H5FD_t* f) { return reinterpret_cast<const DriverFile*>(f); }

bool write_all(int fd, const void* data, size_t size, haddr_t addr) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(addr));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    addr += static_cast<haddr_t>(n);
  }
  return true;
}

// Writes what this thread noted for fd (every file when fd < 0); false
// when a write failed. What failed is dropped too: the call that wrote it
// reports the failure.
bool write_noted(int fd) {
  bool ok = true;
  auto& w = deferral.writes;
  for (const Noted& n : w)
    if (fd < 0 || n.fd == fd) ok = write_all(n.fd, n.data, n.size, n.addr) && ok;
  w.erase(std::remove_if(w.begin(), w.end(), [&](const Noted& n) { return fd < 0 || n.fd == fd; }),
          w.end());
  return ok;
}

H5FD_t* driver_open(const char* name, unsigned flags, hid_t, haddr_t) {
  int o = O_CLOEXEC | ((flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY);
  if (flags & H5F_ACC_TRUNC) o |= O_TRUNC;
  if (flags & H5F_ACC_CREAT) o |= O_CREAT;
  if (flags & H5F_ACC_EXCL) o |= O_EXCL;
  const int fd = ::open(name, o, 0644);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto* f = new DriverFile{};
  f->fd = fd;
  f->eof = static_cast<haddr_t>(st.st_size);
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  return &f->pub;
}

herr_t driver_close(H5FD_t* f) {
  DriverFile* d = of(f);
  const bool written = write_noted(d->fd);
  const bool closed = ::close(d->fd) == 0;
  delete d;
  return written && closed ? 0 : -1;
}

int driver_cmp(const H5FD_t* a, const H5FD_t* b) {
  const auto key = [](const H5FD_t* f) { return std::make_pair(of(f)->dev, of(f)->ino); };
  return key(a) < key(b) ? -1 : key(b) < key(a) ? 1 : 0;
}

herr_t driver_query(const H5FD_t*, unsigned long* flags) {
  // What the library's default driver says of itself, less the sieve
  // buffer (raw data kept by the library to be written later, whose
  // order with the writes noted here nothing would keep).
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
  DriverFile* d = of(f);
  // A read sees every write before it.
  if (!deferral.writes.empty() && !write_noted(d->fd)) return -1;
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(d->fd, p, size, static_cast<off_t>(addr));
    if (n < 0 && errno == EINTR) continue;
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
  if (deferral.armed && type == H5FD_MEM_DRAW)
    deferral.writes.push_back({d->fd, addr, buffer, size});
  else if (!write_all(d->fd, buffer, size, addr))
    return -1;
  d->eof = std::max<haddr_t>(d->eof, addr + size);
  return 0;
}

herr_t driver_flush(H5FD_t* f, hid_t, hbool_t) { return write_noted(of(f)->fd) ? 0 : -1; }

herr_t driver_truncate(H5FD_t* f, hid_t, hbool_t) {
  DriverFile* d = of(f);
  if (!write_noted(d->fd)) return -1;
  if (d->eoa == d->eof) return 0;
  if (::ftruncate(d->fd, static_cast<off_t>(d->eoa)) != 0) return -1;
  d->eof = d->eoa;
  return 0;
}

herr_t driver_lock(H5FD_t* f, hbool_t rw) {
  if (::flock(of(f)->fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
  // A file system without locks: the library's default driver goes on
  // without them too.
  return errno == ENOSYS ? 0 : -1;
}

herr_t driver_unlock(H5FD_t* f) {
  if (::flock(of(f)->fd, LOCK_UN) == 0) return 0;
  return errno == ENOSYS ? 0 : -1;
}

const H5FD_class_t kDriver = {
    "tarvo_recording",
    static_cast<haddr_t>(std::numeric_limits<off_t>::max()),
    H5F_CLOSE_WEAK,
    nullptr,  // terminate
    nullptr,  // sb_size: no driver block in the superblock
    nullptr,  // sb_encode
    nullptr,  // sb_decode
    0,        // fapl_size
    nullptr,  // fapl_get
    nullptr,  // fapl_copy
    nullptr,  // fapl_free
    0,        // dxpl_size
    nullptr,  // dxpl_copy
    nullptr,  // dxpl_free
    driver_open,
    driver_close,
    driver_cmp,
    driver_query,
    nullptr,  // get_type_map
    nullptr,  // alloc: at the end of the allocated space, as the default driver
    nullptr,  // free
    driver_get_eoa,
    driver_set_eoa,
    driver_get_eof,
    driver_get_handle,
    driver_read,
    driver_write,
    driver_flush,
    driver_truncate,
    driver_lock,
    driver_unlock,
    H5FD_FLMAP_DICHOTOMY,
};

}  // namespace

hid_t recording_file_driver() {
  // The library keeps the class for as long as it runs.
  static const hid_t id = H5FDregister(&kDriver);
  return id;
}

herr_t write_chunk_outside_lock(hid_t set, const hsize_t* offset, size_t bytes, const void* data) {
  deferral.armed = true;
  const herr_t rc = H5Dwrite_chunk(set, H5P_DEFAULT, 0, offset, bytes, data);
  deferral.armed = false;
  // The library's lock is not held here.
  const bool written = write_noted(-1);
  return rc < 0 || !written ? -1 : rc;
}

}  // namespace tarvo::recording
