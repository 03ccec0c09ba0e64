#include "xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Display numbers are ours from here on, away from the low ones that X
// servers without a claim of their own pick first.
constexpr int kFirstDisplay = 200;
constexpr int kDisplays = 200;
// Attempts on different numbers before the test gives up on a display.
constexpr int kAttempts = 8;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string claim_path(int n) { return "/tmp/.tarvo-display-" + std::to_string(n) + ".lock"; }

// Lets the number go: the file goes while the lock still holds it.
void release_display(int n, int lockFd) {
  ::unlink(claim_path(n).c_str());
  ::close(lockFd);
}

// Claims a display number for this process: an exclusive lock on a file of
// its own, which goes with the process however it ends. Every test runs in
// a network namespace of its own, where the X server's abstract socket never
// collides, so a server left to pick its number itself (-displayfd) can take
// one that a server of another test holds: both then share the number's
// lock file and compiled keymap in /tmp or /var/lib/xkb, and one of them
// dies in keyboard set-up. The lock and a look for a server's lock file and
// socket keep the numbers apart. The holder removes the file when it lets
// the number go, so a lock counts only while its file is still the one at
// the path: one taken on a file just removed holds nothing.
int claim_display(int from, int* lockFd) {
  for (int i = 0; i < kDisplays; ++i) {
    const int n = kFirstDisplay + (from + i) % kDisplays;
    const std::string claim = claim_path(n);
    int fd = ::open(claim.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fd = ::open(claim.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat held, named;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 ||
        ::lstat(claim.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    if (exists("/tmp/.X" + std::to_string(n) + "-lock") ||
        exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      release_display(n, fd);
      continue;
    }
    *lockFd = fd;
    return n;
  }
  return -1;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  const char* existing = std::getenv("DISPLAY");
  if (existing && *existing) return;
  int from = static_cast<int>(::getpid());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int n = claim_display(from, &claim);
    number = n;
    if (n < 0) {
      error = "no free display number";
      return;
    }
    if (start(n)) {
      const std::string display = std::string(":").append(std::to_string(n));
      setenv("DISPLAY", display.c_str(), 1);
      error.clear();
      return;
    }
    release_display(n, claim);
    claim = -1;
    from = n - kFirstDisplay + 1;
  }
}

bool XvfbDisplay::start(int n) {
  int fds[2];
  if (pipe(fds) != 0) {
    error = "no pipe";
    return false;
  }
  server = fork();
  if (server == 0) {
    close(fds[0]);
    // The server goes with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::string display = ":" + std::to_string(n);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen",
           "0", "1280x800x24", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (server < 0) {
    close(fds[0]);
    error = "fork failed";
    return false;
  }
  // Xvfb writes the display number once it accepts connections; it closes
  // the pipe without a word when it fails.
  std::string written;
  pollfd p{fds[0], POLLIN, 0};
  for (;;) {
    int ready = poll(&p, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    written += c;
  }
  close(fds[0]);
  if (written == std::to_string(n)) return true;
  error = "Xvfb did not start on :" + std::to_string(n);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  server = -1;
  return false;
}

XvfbDisplay::~XvfbDisplay() {
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  if (claim >= 0) release_display(number, claim);
}
