// The simulated device's discovery announcements: every period (1 s) one
// announcement to the discovery group, sent through the interface of the
// device's address, and on request replies with a chosen mode. Runs on a
// thread of its own; usable in-process by tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvo::sim {

struct AnnouncerOptions {
  std::string address = "127.0.0.1";  // the device's address, also the sending interface's
  uint64_t serial = 1234;
  uint32_t type = 135223;  // the Tarvo
  uint16_t port = 1832;    // the device's command port
  uint16_t mode = 0;
  std::string name = "Tarvo simulator";  // empty: announcements carry no name
  std::string extra_address;             // empty: the device's address
  std::chrono::milliseconds period{1000};
  // With a mode, every period also sends a reply with that mode naming
  // reply_local_address as the host address it refers to.
  std::optional<uint16_t> reply_mode;
  std::string reply_local_address = "127.0.0.1";
  // Where datagrams go: the discovery group and port unless changed.
  std::string destination = "239.192.71.76";
  uint16_t destination_port = 7176;
};

class Announcer {
 public:
  // Opens the sending socket, bound to the device's address, in the network
  // namespace of the calling thread. Throws std::system_error on failure,
  // also for addresses that are not dotted decimal.
  explicit Announcer(AnnouncerOptions options);
  ~Announcer();  // stops
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // Starts announcing: one at once, then one every period (each followed by
  // the periodic reply, if any). Idempotent.
  void start();
  // Stops announcing and waits for the thread; idempotent.
  void stop();
  bool announcing() const;

  // Sends one announcement, or one reply (kind 4) that names local_address
  // as the host address it refers to; 0 or a negative errno.
  int announce_once();
  int send_reply(uint16_t mode, const std::string& local_address);

  // Datagrams sent successfully so far.
  uint64_t sent() const;

  const AnnouncerOptions& options() const { return options_; }

 private:
  int send(uint16_t kind, uint16_t mode, uint32_t local_address);
  void run();

  AnnouncerOptions options_;
  int fd_ = -1;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by lock_
  uint64_t sent_ = 0;      // guarded by lock_
  std::thread thread_;
};

}  // namespace tarvo::sim
