// The data server's presence, seen from the client: the lock its server
// holds in the user's runtime directory, tested with a shared flock that
// is let go at once.
#include "bridge/presence.h"

#include <cstdlib>
#include <string>

#include "bridge/dispatch_transport.h"
#include "bridge/velk_server_ctrl.h"
#include "platform.h"

namespace tarvo::bridge {

std::string DataServerSocketPath(std::string* why) {
  std::string refusal;
  std::string path = dispatch_socket_path(CVelkServerCtrl::GetClsid(), &refusal);
  if (!path.empty()) return path;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (!xdg || !*xdg)
    refusal +=
        "; XDG_RUNTIME_DIR is not set: set it to a directory of your own (mode 0700) "
        "to be used instead";
  if (why) *why = refusal;
  return {};
}

std::string DataServerLockPath(const std::string& socketPath) { return socketPath + ".lock"; }

bool DataServerRunning(const std::string& socketPath) {
  if (socketPath.empty()) return false;
  return platform::exclusive_lock_held(DataServerLockPath(socketPath));
}

bool DataServerPresent(std::string* why) { return DataServerRunning(DataServerSocketPath(why)); }

}  // namespace tarvo::bridge
