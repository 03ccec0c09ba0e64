// The listener's system side (through platform.h) and its pure rules.
#include "listener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bridge/presence.h"
#include "platform.h"

using tarvo::bridge::DataServerLockPath;

namespace tarvo::dataserver {
namespace {

// Descriptors kept for everything but the clients: standard streams, the
// listening socket, the wake pipe, the lock, the reserve, the library.
constexpr uint64_t kReservedFds = 16;
// After accept fails for want of descriptors, the listening socket is left
// alone this long; failures are reported at most once per kReportEvery.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kReportEvery = std::chrono::seconds(10);
// How long a starting server asks again for the socket's lock while a
// client's test of it holds it.
constexpr int kLockPatienceMs = 200;
// A connection that has completed a call within this long, or holds
// channels, keeps its place when the server is full; every other one (new,
// idle, or stuck inside a frame) may be closed to make room.
constexpr auto kRecentCall = std::chrono::seconds(5);
// One place in this many is kept for such connections: the others together
// never hold more than the rest.
constexpr uint32_t kKeptShare = 8;

}  // namespace

uint32_t clients_within(uint32_t wanted, std::optional<uint64_t> fileLimit) {
  uint32_t clients = std::max<uint32_t>(1, wanted);
  if (fileLimit) {
    uint64_t room = *fileLimit > kReservedFds ? (*fileLimit - kReservedFds) / 2 : 1;
    clients = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(clients, room)));
  }
  return clients;
}

Admission admit(std::span<const Place> present, uint32_t maxClients, Clock::rep now) {
  const Clock::rep recent = std::chrono::duration_cast<Clock::duration>(kRecentCall).count();
  // Whether a connection has earned its place. A client stuck inside a
  // frame, or one that never finishes a call, has not.
  auto proven = [&](const Place& p) {
    return p.holdsChannels || (p.activity.answered && now - p.activity.lastCall < recent);
  };
  size_t unproven = 0;
  for (const Place& p : present) unproven += !proven(p);
  const size_t open = maxClients - maxClients / kKeptShare;
  Admission a;
  if (present.size() < maxClients && unproven < open) return a;
  a.full = true;
  if (present.size() >= maxClients) {
    for (size_t i = 0; i < present.size(); ++i) {
      const Place& p = present[i];
      if (p.holdsChannels || p.activity.busy) continue;
      if (a.evict == Admission::kNone || p.activity.lastInput < present[a.evict].activity.lastInput)
        a.evict = i;
    }
    if (a.evict != Admission::kNone) {
      a.why = "idle without channels while the server is full";
      return a;
    }
  }
  for (size_t i = 0; i < present.size(); ++i) {
    const Place& p = present[i];
    if (proven(p)) continue;
    if (a.evict == Admission::kNone || p.activity.lastCall < present[a.evict].activity.lastCall)
      a.evict = i;
  }
  if (a.evict != Admission::kNone) a.why = "no call completed lately while the server is full";
  return a;
}

Listener::~Listener() {
  close_socket();
  let_go();
}

int32_t Listener::open(const std::string& path, std::string* error) {
  path_ = path;
  // The lock beside the socket tells a live server from a dead one: the
  // kernel lets it go when its holder ends, however it ends. Whoever holds
  // it owns the socket; a socket found without a holder is stale.
  // Clients test it too (DataServerRunning), each holding a shared lock
  // for a moment: the lock is asked for again for a while before another
  // server is taken to hold it.
  std::string lockPath = DataServerLockPath(path);
  int err = 0;
  lockFd_ = platform::take_lock(lockPath, kLockPatienceMs, &err);
  if (lockFd_ < 0) {
    *error = err == EWOULDBLOCK
                 ? "a data server already runs at " + path + " (it holds " + lockPath + ")"
                 : lockPath + ": " + std::strerror(err);
    return -1;
  }
  switch (platform::file_kind(path)) {
    case platform::FileKind::None:
      break;
    case platform::FileKind::Socket:
      platform::remove_file(path);
      break;
    case platform::FileKind::Other:
      *error = path + " exists and is not a socket";
      let_go();
      return -1;
  }
  reserveFd_ = platform::open_reserve();
  // The socket is made 0600 before it listens, whatever the umask: until
  // then no one can connect, after it no other user can.
  fd_ = platform::listen_at(path, 64, &err);
  if (fd_ < 0) {
    *error = path + ": " + std::strerror(err);
    let_go();
    return -1;
  }
  return 0;
}

int Listener::accept(bool* turnedAway) {
  *turnedAway = false;
  int err = 0;
  int fd = platform::accept_connection(fd_, &err);
  if (fd >= 0 || err == EAGAIN) return fd;
  // Out of descriptors or memory: the socket stays readable, so asking
  // again at once would only spin. Tell one waiting client no, then leave
  // the socket alone for a while.
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
    // Without a descriptor to spare, a waiting client cannot even be told
    // no; the reserve is given up for a moment so that it hears at once.
    *turnedAway = platform::turn_away(fd_, &reserveFd_);
  }
  auto now = Clock::now();
  pausedUntil_ = now + kAcceptPause;
  ++failures_;
  if (now - lastReport_ >= kReportEvery) {
    log_.say(
        "accept: %s; new clients are turned away for now (%llu failures since the last "
        "report)",
        std::strerror(err), static_cast<unsigned long long>(failures_));
    lastReport_ = now;
    failures_ = 0;
  }
  return -1;
}

void Listener::report_full(size_t present) {
  auto at = Clock::now();
  if (at - lastReport_ >= kReportEvery) {
    log_.say("%zu clients connected, the most allowed; refusing new ones", present);
    lastReport_ = at;
  }
}

bool Listener::close_socket() {
  if (fd_ < 0) return false;
  platform::close_fd(fd_);
  fd_ = -1;
  platform::remove_file(path_);
  return true;
}

void Listener::let_go() {
  platform::close_fd(reserveFd_);
  reserveFd_ = -1;
  // The lock file itself stays, for the next server to lock.
  platform::close_fd(lockFd_);
  lockFd_ = -1;
}

}  // namespace tarvo::dataserver
