// X servers claim a display number with a lock file /tmp/.X<n>-lock. Xvfb
// claims none when it picks the number itself (-displayfd), and in a network
// namespace of its own, where every test runs, it then picks 0 like every
// other test on the machine: the servers remove each other's socket file and
// overwrite each other's compiled keymap, which is named after the display,
// so that some fail to start. The display therefore claims a free number the
// way X servers do and hands it to Xvfb.
#include "xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Display numbers tried, from a start that differs between processes.
constexpr int kFirstDisplay = 100;
constexpr int kDisplays = 900;
constexpr int kStartAttempts = 3;

std::string LockPath(int display) {
  char path[32];
  std::snprintf(path, sizeof path, "/tmp/.X%d-lock", display);
  return path;
}

// ":<display>", as DISPLAY and Xvfb take it.
std::string DisplayName(int display) {
  char name[16];
  std::snprintf(name, sizeof name, ":%d", display);
  return name;
}

// The pid a lock file names, 0 when it names none.
pid_t LockOwner(const std::string& path) {
  char text[16] = {};
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  const char* existing = std::getenv("DISPLAY");
  if (existing && *existing) return;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const int display = ClaimDisplay();
    if (display < 0) {
      error = "no free display number";
      return;
    }
    if (Start(display)) {
      error.clear();
      setenv("DISPLAY", DisplayName(display).c_str(), 1);
      return;
    }
    Stop();
  }
}

XvfbDisplay::~XvfbDisplay() { Stop(); }

int XvfbDisplay::ClaimDisplay() {
  const int first = kFirstDisplay + static_cast<int>(getpid() % kDisplays);
  for (int i = 0; i < kDisplays; ++i) {
    const int display = kFirstDisplay + (first - kFirstDisplay + i) % kDisplays;
    const std::string path = LockPath(display);
    for (int tries = 0; tries < 2; ++tries) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
      if (fd >= 0) {
        // The X format: the owner's pid in ten columns and a newline.
        char text[16];
        const int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
        const bool written = write(fd, text, n) == n;
        close(fd);
        if (!written) {
          unlink(path.c_str());
          return -1;
        }
        lockPath = path;
        return display;
      }
      if (errno != EEXIST) break;
      // A lock whose owner has gone is stale: take the number over.
      const pid_t owner = LockOwner(path);
      if (owner <= 0 || kill(owner, 0) == 0 || errno != ESRCH) break;
      unlink(path.c_str());
    }
  }
  return -1;
}

bool XvfbDisplay::Start(int display) {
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
    const std::string name = DisplayName(display);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", name.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen",
           "0", "1280x800x24", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (server < 0) {
    close(fds[0]);
    error = "fork failed";
    return false;
  }
  // Xvfb writes the display number once it accepts connections; a server
  // that fails closes the pipe first.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 30000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number != std::to_string(display)) {
    error = "Xvfb did not start";
    return false;
  }
  return true;
}

void XvfbDisplay::Stop() {
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  server = -1;
  if (!lockPath.empty()) unlink(lockPath.c_str());
  lockPath.clear();
}
