// The bridge's system calls on Linux: an eventfd as the cancel event, poll
// for the waits, and a shared flock tried and let go at once for the lock
// test.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform.h"

namespace tarvo::bridge::platform {

int open_cancel_event() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd >= 0 ? fd : -errno;
}

void signal_cancel_event(int event) {
  // The counter only grows; a full one (never, at one write per event) is
  // as readable as any other.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(event, &one, sizeof one);
}

void close_cancel_event(int event) {
  if (event >= 0) ::close(event);
}

WaitResult wait_ready(int fd, WaitFor what, int cancelEvent, int timeoutMs) {
  const short events = what == WaitFor::Read ? POLLIN : POLLOUT;
  // A negative descriptor is skipped by poll: the wait is on the other one.
  pollfd p[2] = {{fd, events, 0}, {cancelEvent, POLLIN, 0}};
  const int n = ::poll(p, 2, timeoutMs);
  if (n > 0)
    return cancelEvent >= 0 && p[1].revents != 0 ? WaitResult::Cancelled : WaitResult::Ready;
  if (n == 0) return WaitResult::TimedOut;
  return errno == EINTR ? WaitResult::Interrupted : WaitResult::Failed;
}

bool exclusive_lock_held(const std::string& path) {
  // Non-blocking open: a FIFO in its place cannot hold the caller up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) {
    // A shared lock is refused only while another holds an exclusive one.
    // Got, it goes with the descriptor: a server starting just now retries
    // its own for longer than this holds it.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) held = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return held;
}

}  // namespace tarvo::bridge::platform
