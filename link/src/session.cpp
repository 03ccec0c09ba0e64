// The session: one protocol core (link/core.h) wired to libuv sockets on an
// I/O thread of its own, through the runtime library. Opening and closing,
// receiving into the core, telling it of broken connections and asking it
// about silence, the write hand-off from requesting threads, and the
// public link_* functions. The datagram socket is the process's shared one
// (datagram_port.h): it routes this session's device's datagrams, each in
// the slot it was received into, to the session's inbox, which the I/O
// thread drains into the core, so the core is fed on one thread only.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "datagram_port.h"
#include "link/core.h"
#include "link/datagram_router.h"
#include "link/link.h"
#include "runtime/handles.h"

using namespace tarvo::link::wire;
using tarvo::rt::MutexLock;

namespace {

// Where a requester learns what became of one queued message.
struct WriteTicket {
  int32_t status = 0;
  bool done = false;
};

struct PendingWrite {
  tarvo::rt::Outgoing message;
  WriteTicket* ticket;
};

// The session's sending side: messages built on the I/O thread are written
// at once; from any other thread they go through the hand-off queue, and
// the requester waits only until the I/O thread has handed its message to
// libuv (so the messages of one request go out in the order built).
struct Sender final : tarvo::link::core::Output {
  LinkSession* session;
  int32_t send(std::span<const uint8_t> message) override;
};

// The datagrams a session queues between two turns of its loop: 256 sample
// messages of the largest size, 4096 bytes, are the 1 MiB its own socket's
// kernel buffer used to hold.
constexpr std::size_t kInboxDatagrams = 256;

// The session's share of the datagram port: the port's thread queues the
// device's datagrams here, slot and all, and wakes the I/O thread.
struct DatagramShare final : tarvo::link::DatagramSink {
  tarvo::link::DatagramInbox inbox{kInboxDatagrams};
  tarvo::rt::Async* arrived = nullptr;  // set before joining the port
  tarvo::link::DatagramSlot* deliver(tarvo::link::DatagramSlot* slot, std::size_t length) override {
    tarvo::link::DatagramSlot* next = inbox.push(slot, length);
    if (next != slot) arrived->send();
    return next;
  }
};

}  // namespace

struct LinkSession {
  // The loop first: it is destroyed last, after every handle has closed.
  tarvo::rt::Loop loop;
  std::thread io_thread;
  std::mutex start_lock;
  std::condition_variable start_signal;
  int32_t start_count = 0;

  std::optional<tarvo::rt::Async> wake;    // close_all
  std::optional<tarvo::rt::Async> writes;  // drains the hand-off queue
  std::optional<tarvo::rt::Tcp> command;
  std::optional<tarvo::rt::Tcp> second;
  std::optional<tarvo::rt::Async> datagrams;  // drains the share's inbox into the core
  DatagramShare share;
  bool joined = false;            // the share is on the port; link_open and link_close only
  uint64_t strangers_before = 0;  // the port's stranger count when the share joined
  std::optional<tarvo::rt::Timer> silence;  // asks the core about a silent stream
  bool command_up = false;                  // connected; I/O thread only
  sockaddr_in device_address{};
  // Present while the open is in progress; I/O thread only once it runs.
  link_open_fn open_fn = nullptr;
  void* open_user = nullptr;
  bool opening = false;
  // Why the open failed before a connection was tried (the datagram port
  // could not be bound), reported by the I/O thread; 0 when it did not.
  int32_t open_error = 0;

  // The hand-off queue and its tickets; neither party holds the lock for long.
  tarvo::rt::Mutex write_lock;
  std::condition_variable write_drained;
  std::vector<PendingWrite> write_queue TARVO_GUARDED_BY(write_lock);
  std::vector<PendingWrite> draining;  // I/O thread only

  Sender sender;
  tarvo::link::core::SteadyClock clock;
  tarvo::link::core::Core core;

  explicit LinkSession(uint16_t first_id) : core(this, sender, clock, first_id) {
    sender.session = this;
  }
};

namespace {

// The session whose loop runs on this thread, if any.
thread_local LinkSession* io_session = nullptr;

void close_all(LinkSession* s) {
  if (s->command) s->command->close();
  if (s->second) s->second->close();
  if (s->datagrams) s->datagrams->close();
  if (s->silence) s->silence->close();
  s->writes->close();
  s->wake->close();
}

// Two-party start rendezvous between link_open and the I/O thread.
void rendezvous(LinkSession* s) {
  std::unique_lock lock(s->start_lock);
  if (++s->start_count == 2) {
    s->start_count = 0;
    s->start_signal.notify_all();
  } else {
    s->start_signal.wait(lock, [s] { return s->start_count == 0; });
  }
}

void report_open(LinkSession* s, int32_t status);

void io_main(LinkSession* s) {
  // A write to a connection the device has dropped must fail with EPIPE, not
  // end the process. Only this thread writes to the sockets.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  io_session = s;
  rendezvous(s);
  // An open that failed before any connection was tried is reported here,
  // on this thread, like every other open report.
  if (s->opening && s->open_error != 0) report_open(s, s->open_error);
  s->loop.run();
  io_session = nullptr;
}

// --- sending --------------------------------------------------------------

// On the I/O thread: hands one message to libuv. A connection that never
// came up is refused here rather than failing later.
int32_t write_message(LinkSession* s, tarvo::rt::Outgoing message) {
  if (!s->command || !s->command_up) return -1;
  return s->command->write(std::move(message)) == 0 ? 0 : -1;
}

void settle(LinkSession* s, WriteTicket* ticket, int32_t status) TARVO_EXCLUDES(s->write_lock) {
  if (ticket == nullptr) return;
  MutexLock lock(s->write_lock);
  ticket->status = status;
  ticket->done = true;
}

// Takes every queued message off the hand-off queue, in order, into draining.
void take_writes(LinkSession* s) TARVO_EXCLUDES(s->write_lock) {
  MutexLock lock(s->write_lock);
  s->draining.swap(s->write_queue);
}

void drain_writes(LinkSession* s) {
  take_writes(s);
  for (PendingWrite& pending : s->draining)
    settle(s, pending.ticket, write_message(s, std::move(pending.message)));
  s->draining.clear();
  s->write_drained.notify_all();
}

// Frees messages that never reached the I/O thread; tells any waiter.
void discard_writes(LinkSession* s) {
  take_writes(s);
  for (PendingWrite& pending : s->draining) settle(s, pending.ticket, -1);
  s->draining.clear();
  s->write_drained.notify_all();
}

int32_t Sender::send(std::span<const uint8_t> bytes) {
  LinkSession* s = session;
  tarvo::rt::Outgoing message = tarvo::rt::Outgoing::copy_of(bytes);
  if (!message) return -1;
  if (io_session == s) return write_message(s, std::move(message));

  // Another thread: the I/O thread writes the message and tells us whether
  // libuv took it. It never waits for us, so waiting here is safe.
  WriteTicket ticket;
  {
    MutexLock lock(s->write_lock);
    s->write_queue.push_back({std::move(message), &ticket});
  }
  s->writes->send();
  MutexLock lock(s->write_lock);
  while (!ticket.done) s->write_lock.wait(s->write_drained);
  return ticket.status;
}

// --- opening --------------------------------------------------------------

void report_open(LinkSession* s, int32_t status) {
  s->opening = false;
  if (s->open_fn) s->open_fn(s, s->open_user, status);
}

uint64_t seconds_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// An error or the end of either stream loses the session. Reading starts
// only once the open has been reported, so this never precedes that report.
tarvo::rt::ReadFn reader(LinkSession* s, tarvo::link::core::Channel channel) {
  return [s, channel](ssize_t count, std::span<const uint8_t> bytes) {
    if (count > 0) {
      s->core.feed(channel, bytes);
    } else if (count < 0) {
      s->core.lose(LINK_LOST_CLOSED);
    }
  };
}

// How often the I/O thread asks the core whether the stream has gone
// silent, in milliseconds: a loss is reported at most this late.
constexpr uint64_t kSilenceCheckMs = 100;

void on_second_connected(LinkSession* s, int status) {
  if (!s->opening) return;
  if (status != 0) {
    report_open(s, status);
    return;
  }
  // Failures from here on are not reported: the link counts as open. The
  // device's datagrams have been routed to this session since link_open.
  s->command->read_start(1024, reader(s, tarvo::link::core::Channel::Command));
  // Room for what the device sends between two wake-ups at its top rate
  // (about 100 KiB at 56 channels and 400 kHz): one read takes it all
  // where 64 KiB took two.
  s->second->read_start(262144, reader(s, tarvo::link::core::Channel::Second));
  s->core.send_time(seconds_since_epoch());
  try {
    s->silence.emplace(s->loop);
    s->silence->start(kSilenceCheckMs, kSilenceCheckMs, [s] { s->core.check_silence(); });
  } catch (...) {
    // No memory for the timer: the session works, only silence goes unnoticed.
  }
  report_open(s, 0);
}

void on_command_connected(LinkSession* s, int status) {
  if (!s->opening) return;
  if (status != 0) {
    report_open(s, status);
    return;
  }
  s->command_up = true;
  s->second.emplace(s->loop);
  sockaddr_in address = s->device_address;
  address.sin_port = htons(LINK_SECOND_PORT);
  const int rc = s->second->connect(address, [s](int st) { on_second_connected(s, st); });
  if (rc != 0) report_open(s, rc);
}

// Undoes a link_open that failed after the loop was set up: a pending
// connect is cancelled without a report, every handle is closed and the
// loop run until they are gone.
void abandon_open(LinkSession* s) {
  s->opening = false;
  if (s->joined) tarvo::link::leave_datagram_port(s->device_address.sin_addr.s_addr, s->share);
  close_all(s);
  s->loop.run();
  delete s;
}

LinkSession* new_session() {
  // Any reading of the process clock that differs between runs will do.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto first_id =
      static_cast<uint16_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  try {
    auto s = std::make_unique<LinkSession>(first_id);
    LinkSession* raw = s.get();
    s->wake.emplace(s->loop, [raw] { close_all(raw); });
    s->writes.emplace(s->loop, [raw] { drain_writes(raw); });
    s->datagrams.emplace(s->loop, [raw] {
      raw->share.inbox.drain([raw](std::span<const uint8_t> datagram) {
        raw->core.feed(tarvo::link::core::Channel::Datagram, datagram);
      });
    });
    s->share.arrived = &*s->datagrams;
    return s.release();
  } catch (...) {
    return nullptr;  // no memory, or libuv refused the loop or a wake-up
  }
}

// Requests from the I/O thread, as from the open callback, would wait for
// an answer that only this thread can deliver.
int32_t refused(LinkSession* s) {
  if (s == nullptr) return LINK_ERR_CLOSED;
  if (io_session == s) return LINK_ERR_BUSY;
  return LINK_OK;
}

}  // namespace

// --- public entries -------------------------------------------------------

LinkSession* link_open(const char* host, link_open_fn open_fn, void* user) {
  return link_open_watched(host, open_fn, nullptr, user);
}

LinkSession* link_open_watched(const char* host, link_open_fn open_fn, link_lost_fn lost_fn,
                               void* user) {
  const std::optional<sockaddr_in> address = tarvo::rt::ip4_address(host, LINK_COMMAND_PORT);
  if (!address) return nullptr;
  LinkSession* s = new_session();
  if (s == nullptr) return nullptr;
  s->core.watch(lost_fn, user);
  s->device_address = *address;
  s->open_fn = open_fn;
  s->open_user = user;
  s->opening = true;

  try {
    // The datagram port is taken first: shared with this process's other
    // sessions, each getting its own device's datagrams, and with no other
    // program (it would take some or all of ours). When another program
    // holds it, or another session links to this device, the open fails
    // with that error before the device is ever contacted.
    s->open_error =
        tarvo::link::join_datagram_port(address->sin_addr.s_addr, s->share, &s->strangers_before);
    if (s->open_error == 0) {
      s->joined = true;
      s->command.emplace(s->loop);
      if (s->command->connect(*address, [s](int status) { on_command_connected(s, status); }) !=
          0) {
        abandon_open(s);
        return nullptr;
      }
    }
  } catch (...) {
    abandon_open(s);
    return nullptr;
  }
  try {
    s->io_thread = std::thread(io_main, s);
  } catch (...) {
    abandon_open(s);
    return nullptr;
  }
  rendezvous(s);
  return s;
}

int32_t link_close(LinkSession* s) {
  if (s == nullptr) return 0;
  s->core.close();
  // Off the port first: from here no datagram wakes the loop that ends now.
  if (s->joined) tarvo::link::leave_datagram_port(s->device_address.sin_addr.s_addr, s->share);
  s->wake->send();
  s->io_thread.join();
  discard_writes(s);
  delete s;
  return 0;
}

int32_t link_stream_start(LinkSession* s, link_sample_fn sample_fn, void* user) {
  if (int32_t r = refused(s)) return r;
  return s->core.stream_start(sample_fn, user);
}

int32_t link_stream_stop(LinkSession* s) {
  if (int32_t r = refused(s)) return r;
  return s->core.stream_stop();
}

int32_t link_file_load(LinkSession* s, const char* name, link_load_fn sink, void* user) {
  if (int32_t r = refused(s)) return r;
  return s->core.file_load(name, sink, user);
}

int32_t link_file_store(LinkSession* s, const char* name, link_store_fn source, void* user) {
  if (int32_t r = refused(s)) return r;
  return s->core.file_store(name, source, user);
}

int32_t link_query(LinkSession* s, const char* text, char* reply, int32_t capacity) {
  if (int32_t r = refused(s)) return r;
  return s->core.query(text, reply, capacity);
}

int32_t link_lost(LinkSession* s) { return s == nullptr ? LINK_LOST_NONE : s->core.lost(); }

int32_t link_stream_health(LinkSession* s, LinkStreamHealth* health) {
  if (s == nullptr || health == nullptr) return LINK_ERR_CLOSED;
  *health = s->core.health();
  // The datagrams of strangers reach no session; each counts those dropped
  // while it had its share of the port.
  if (s->joined) health->foreign += tarvo::link::datagram_port_strangers() - s->strangers_before;
  return LINK_OK;
}
