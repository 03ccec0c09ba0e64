// The data server's system calls on Linux. The stop signal is an eventfd
// that is written and never read, so that it stays readable; a plain
// thread is a pthread; the lock is a flock, which the kernel lets go when
// its holder ends, however it ends.
#include "platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

namespace tarvo::dataserver::platform {

// The lock belongs to the open descriptor, so closing it gives the lock up. O_CLOEXEC keeps a
// program started by exec from inheriting it and holding the lock on.
int take_lock(const std::string& path, int patienceMs, int* err) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  int locked = ::flock(fd, LOCK_EX | LOCK_NB);
  // Only EWOULDBLOCK is worth another try; any other error ends the loop at once. A patience of
  // 200 ms gives at most about 40 tries, 5 ms apart; 0 gives just the one above.
  for (auto until = Clock::now() + std::chrono::milliseconds(patienceMs);
       locked != 0 && errno == EWOULDBLOCK && Clock::now() < until;
       locked = ::flock(fd, LOCK_EX | LOCK_NB))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (locked != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

FileKind file_kind(const std::string& path) {
  struct stat st;
  // Any failure of lstat reads as None, not only a missing file; Listener::open then goes on to
  // bind, which reports its own error.
  if (::lstat(path.c_str(), &st) != 0) return FileKind::None;
  return S_ISSOCK(st.st_mode) ? FileKind::Socket : FileKind::Other;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// On Linux sun_path has 108 bytes, so this gives 107: one byte stays for the terminator, matching
// the check in listen_at.
size_t max_socket_path() { return sizeof(sockaddr_un::sun_path) - 1; }

int listen_at(const std::string& path, int backlog, int* err) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *err = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // When bind fails, the path is left alone, since what is there was not made here. Once bind has
  // succeeded, the socket file is ours and a later failure unlinks it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *err = errno;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
    *err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

int accept_connection(int listenFd, int* err) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    *err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return -1;
  }
}

// Closing the reserve frees one descriptor for accept4 to use; closing the client frees it again
// for the new reserve. If reopening fails, *reserve is negative and later calls return false at
// once.
bool turn_away(int listenFd, int* reserve) {
  if (*reserve < 0) return false;
  ::close(*reserve);
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  *reserve = open_reserve();
  return fd >= 0;
}

int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Shutdown wakes a thread waiting on the connection but keeps the descriptor number taken, so it
// cannot come to mean another file while that thread still uses it.
void cut(int fd) { ::shutdown(fd, SHUT_RDWR); }

// May send fewer bytes than asked, so the caller must go on from the count returned; a full buffer
// on a non-blocking socket gives -EAGAIN.
long send_bytes(int fd, const void* data, size_t size) {
  for (;;) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -errno;
  }
}

long receive_bytes(int fd, void* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -errno;
  }
}

std::optional<uint64_t> open_file_limit() {
  rlimit files{};
  // The soft limit is the one the kernel enforces. At 1024, clients_within leaves room for (1024 -
  // 16) / 2 = 504 clients.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return {};
  return static_cast<uint64_t>(files.rlim_cur);
}

int wait_for(std::span<Watch> watches, int timeoutMs) {
  // The server waits on two descriptors at a time: no allocation for that.
  pollfd small[4];
  std::vector<pollfd> large;
  pollfd* fds = small;
  if (watches.size() > std::size(small)) {
    large.resize(watches.size());
    fds = large.data();
  }
  for (size_t i = 0; i < watches.size(); ++i) {
    const Watch& w = watches[i];
    fds[i] = {w.fd, static_cast<short>((w.input ? POLLIN : 0) | (w.output ? POLLOUT : 0)), 0};
  }
  int n = ::poll(fds, watches.size(), timeoutMs);
  // An interruption returns before the result fields are written: they keep their former values.
  if (n < 0) return errno == EINTR ? 0 : -errno;
  for (size_t i = 0; i < watches.size(); ++i) {
    watches[i].readable = fds[i].revents & POLLIN;
    watches[i].writable = fds[i].revents & POLLOUT;
    // poll reports these two even when neither input nor output was asked for.
    watches[i].hungUp = fds[i].revents & (POLLHUP | POLLERR);
  }
  return n;
}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

int StopSignal::open() {
  if (fd_ >= 0) return 0;
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd_ >= 0 ? 0 : -errno;
}

void StopSignal::raise() {
  // Set before the write, so that a thread woken by the descriptor already finds raised() true.
  raised_.store(true);
  // Never read: stays readable.
  if (fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
}

struct PlainThread::Handle {
  pthread_t thread{};
  bool joinable = false;  // started and not joined yet
};

PlainThread::PlainThread() : handle_(std::make_unique<Handle>()) {}

PlainThread::~PlainThread() { join(); }

int PlainThread::start(void (*body)(void*), void* arg) {
  struct Start {
    void (*body)(void*);
    void* arg;
  };
  // On the heap because start may return before the new thread reads it. The thread frees it; if
  // none was created, start does.
  auto* start = new Start{body, arg};
  int err = pthread_create(
      &handle_->thread, nullptr,
      [](void* p) -> void* {
        Start s = *static_cast<Start*>(p);
        delete static_cast<Start*>(p);
        s.body(s.arg);
        return nullptr;
      },
      start);
  if (err != 0) {
    delete start;
    return err;
  }
  handle_->joinable = true;
  return 0;
}

void PlainThread::join() {
  // Joining a pthread twice is undefined; the flag makes a second join, such as the destructor's,
  // do nothing.
  if (handle_->joinable) pthread_join(handle_->thread, nullptr);
  handle_->joinable = false;
}

bool writable_directory(const std::string& dir, std::string* error) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    *error = "cannot record to " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "cannot record to " + dir + ": not a directory";
    return false;
  }
  std::string probe = dir + "/.tarvo-dataserver-XXXXXX";
  // mkstemp writes the name it chose into probe, which the unlink below then uses.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    *error = "cannot record to " + dir + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

DiskSpace disk_space(const std::string& dir) {
  DiskSpace space;
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) == 0) {
    // f_bavail leaves out blocks reserved for root. Counts are in units of f_frsize: 1000 blocks
    // of 4096 give 4096000 bytes.
    space.freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    space.totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  }
  return space;
}

}  // namespace tarvo::dataserver::platform
