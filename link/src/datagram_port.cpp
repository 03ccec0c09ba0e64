// The shared datagram socket on Linux's libuv: a loop on a thread of its
// own, one UDP handle bound to 0.0.0.0 on the link's port without address
// reuse (so no other program can share it), and a router in front of the
// sessions. The socket receives straight into a slot; a session that takes
// the datagram takes the slot and gives back one of its own, so the bytes
// are not copied between the kernel and the session's core. The lifecycle
// lock orders opening and closing; the router's own lock, taken by the
// receiving thread, is a different one, so closing can wait for that
// thread without a deadlock.
#include "datagram_port.h"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "link/datagram_router.h"
#include "link/link.h"
#include "runtime/handles.h"

namespace tarvo::link {

namespace {

// Kernel receive buffer asked for per session, in bytes: what one session's
// own socket used to ask for, to absorb bursts of sample datagrams.
constexpr int kReceiveBufferPerSession = 1048576;

struct SharedPort {
  tarvo::rt::Loop loop;
  std::optional<tarvo::rt::Udp> socket;
  std::optional<tarvo::rt::Async> stop;
  DatagramRouter router;
  // The slot the next datagram is received into; the port thread's once it
  // runs, and the port's own to free (the thread has ended by then).
  DatagramSlot* receiving = nullptr;
  std::thread thread;
  int fd = -1;
  int members = 0;

  SharedPort() = default;
  SharedPort(const SharedPort&) = delete;
  SharedPort& operator=(const SharedPort&) = delete;
  ~SharedPort() { delete receiving; }
};

std::mutex lifecycle;
std::unique_ptr<SharedPort> port;  // guarded by lifecycle; read by strangers under it

void run_port(SharedPort* p) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  p->loop.run();
}

// Opens the socket and starts its thread; a negative libuv code when the
// port cannot be had.
int open_port(std::unique_ptr<SharedPort>& out) {
  auto p = std::make_unique<SharedPort>();
  SharedPort* raw = p.get();
  p->socket.emplace(p->loop);
  p->stop.emplace(p->loop, [raw] {
    raw->socket->close();
    raw->stop->close();
  });
  if (const int rc = p->socket->bind("0.0.0.0", LINK_DATAGRAM_PORT, 0); rc != 0) {
    p->socket->close();
    p->stop->close();
    return rc;  // the loop's destructor flushes the closes
  }
  p->fd = p->socket->fd();
  p->receiving = std::make_unique_for_overwrite<DatagramSlot>().release();
  p->socket->recv_start([raw] { return std::span<uint8_t>(raw->receiving->bytes); },
                        [raw](std::span<const uint8_t> bytes, const sockaddr_in* sender) {
                          if (bytes.empty()) return;
                          if (sender == nullptr) {
                            raw->router.note_stranger();
                            return;
                          }
                          raw->router.route(sender->sin_addr.s_addr, raw->receiving, bytes.size());
                        });
  p->thread = std::thread(run_port, raw);
  out = std::move(p);
  return 0;
}

void close_port(std::unique_ptr<SharedPort>& p) {
  p->stop->send();
  p->thread.join();
  p.reset();
}

// Room in the kernel for a burst from every member. The kernel caps it at
// its own limit; a refusal leaves the buffer as it was.
void size_buffer(const SharedPort& p) {
  const int bytes = kReceiveBufferPerSession * p.members;
  setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace

int join_datagram_port(uint32_t address, DatagramSink& sink, uint64_t* strangers) {
  std::lock_guard held(lifecycle);
  if (!port) {
    try {
      if (const int rc = open_port(port); rc != 0) return rc;
    } catch (...) {
      return UV_ENOMEM;  // no memory, or libuv refused the loop or its thread
    }
  }
  if (!port->router.add(address, sink)) {
    if (port->members == 0) close_port(port);
    return UV_EALREADY;
  }
  ++port->members;
  size_buffer(*port);
  *strangers = port->router.strangers();
  return 0;
}

void leave_datagram_port(uint32_t address, const DatagramSink& sink) {
  std::lock_guard held(lifecycle);
  if (!port) return;
  const std::size_t before = port->router.size();
  port->router.remove(address, sink);
  if (port->router.size() == before) return;  // never joined
  if (--port->members == 0) close_port(port);
}

uint64_t datagram_port_strangers() {
  std::lock_guard held(lifecycle);
  return port ? port->router.strangers() : 0;
}

}  // namespace tarvo::link
