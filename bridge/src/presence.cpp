// The data server's presence, seen from the client: the lock its server
// holds in the user's runtime directory, tested with a shared flock that
// is let go at once.
#include "bridge/presence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "bridge/dispatch_transport.h"
#include "bridge/velk_server_ctrl.h"

std::string DataServerSocketPath(std::string* why) {
  std::string refusal;
  std::string path = dispatch_socket_path(CVelkServerCtrl::GetClsid(), &refusal);
  if (!path.empty()) return path;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (!xdg || !*xdg)
    refusal += "; XDG_RUNTIME_DIR is not set: set it to a directory of your own (mode 0700) "
               "to be used instead";
  if (why) *why = refusal;
  return {};
}

std::string DataServerLockPath(const std::string& socketPath) { return socketPath + ".lock"; }

bool DataServerRunning(const std::string& socketPath) {
  if (socketPath.empty()) return false;
  // Non-blocking open: a FIFO in its place cannot hold the caller up.
  int fd = ::open(DataServerLockPath(socketPath).c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) {
    // A shared lock is refused only while a server holds its exclusive one.
    // Got, it goes with the descriptor: a server starting just now retries
    // its own for longer than this holds it.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) held = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return held;
}

bool DataServerPresent(std::string* why) {
  return DataServerRunning(DataServerSocketPath(why));
}
