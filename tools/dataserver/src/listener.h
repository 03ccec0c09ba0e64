// Where clients come in: the lock beside the socket that tells a live
// server from a dead one, the listening socket (0600), the descriptor kept
// in reserve to turn a client away at the open-file limit, the number of
// clients that limit leaves room for, and the rule that admits a newcomer
// into a full server by closing a connection that has not earned its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "connection.h"
#include "shared.h"

namespace tarvo::dataserver {

// The clients a server may serve: at most wanted, and within the open-file
// limit (none: no limit) a socket and a recording each, beside the
// descriptors the server keeps for itself. At least one.
uint32_t clients_within(uint32_t wanted, std::optional<uint64_t> fileLimit);

// A connection present now, as the admission rule sees it.
struct Place {
  bool holdsChannels = false;
  Activity activity;
};

// What becomes of a newcomer.
struct Admission {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  bool full = false;          // the server is full: counted as a refusal
  size_t evict = kNone;       // the place whose connection makes room
  const char* why = nullptr;  // why that one goes
  bool admitted() const { return !full || evict != kNone; }
};

// Admits a newcomer among the connections present at now (a steady clock's
// count). A connection has earned its place when it holds channels or has
// completed a call lately. When all places are taken, the longest idle
// connection that never took channels makes room; else (and when only
// those that have not earned their place are too many: more than all but
// an eighth of the places) the one of them that has gone longest without
// completing a call; without either, the newcomer is refused.
Admission admit(std::span<const Place> present, uint32_t maxClients, Clock::rep now);

class Listener {
 public:
  explicit Listener(const Log& log) : log_(log) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Takes the lock beside path (refused while another server holds it: only
  // the holder owns the socket and removes it), replaces a stale socket and
  // listens. 0, or -1 with the reason in *error.
  int32_t open(const std::string& path, std::string* error);
  int fd() const { return fd_; }

  // Whether the socket is to be watched at now; when not, until when.
  bool accepting(Clock::time_point now) const { return now >= pausedUntil_; }
  Clock::time_point paused_until() const { return pausedUntil_; }
  // The next waiting connection, or -1 when none waits or accepting failed;
  // then, out of descriptors or memory, one waiting client is told no
  // (*turnedAway) and the socket is left alone for a moment.
  int accept(bool* turnedAway);
  // A newcomer was refused: says so at most every 10 s.
  void report_full(size_t present);
  // Stops listening and removes the socket; false when it did not listen.
  bool close_socket();
  // Lets the reserve and, last, the lock go: while the lock is held no other
  // server removes or replaces what this one made.
  void let_go();

 private:
  const Log& log_;
  std::string path_;
  int fd_ = -1;
  int lockFd_ = -1;     // held for as long as this server owns the socket
  int reserveFd_ = -1;  // given up to accept, and refuse, a client at the fd limit
  Clock::time_point pausedUntil_{};
  Clock::time_point lastReport_{};
  uint64_t failures_ = 0;  // of accept, since the last report
};

}  // namespace tarvo::dataserver
