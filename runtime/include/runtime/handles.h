// A thin RAII layer over libuv: a loop, timers, cross-thread wake-ups, UDP
// sockets with multicast membership and TCP streams (connect, listen,
// accept, read, write, shutdown). The link, discovery and the simulator are
// built on it.
//
// Ownership: a handle's memory (the libuv handle, its callbacks and its
// receive buffer) lives in a heap block that only libuv's close callback
// frees. The owner holds the wrapper; close() or destruction asks libuv to
// close, after which no read, datagram, timer or wake-up callback of the
// handle runs, and the block goes when the loop next turns. A request made
// on a handle (connect, write, shutdown) completes exactly once: when the
// handle is closed first, its callback still runs, with UV_ECANCELED,
// before the block goes. A wrapper must be closed on the loop's thread
// while the loop runs, or before the loop is destroyed, which flushes
// pending closes. Closing is idempotent.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tarvo::rt {

class Loop {
 public:
  // Throws std::system_error when libuv cannot set the loop up.
  Loop();
  // Runs the loop until pending closes are done, then closes it.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  uv_loop_t* get() { return &loop_; }
  // Runs until no active handle is left.
  int run() { return uv_run(&loop_, UV_RUN_DEFAULT); }
  // Runs one pass without waiting for events.
  int run_nowait() { return uv_run(&loop_, UV_RUN_NOWAIT); }
  // The loop's clock in nanoseconds (uv_hrtime): monotonic, arbitrary origin.
  static uint64_t hrtime() { return uv_hrtime(); }

 private:
  uv_loop_t loop_{};
};

template <typename Raw, typename State>
class Handle {
 public:
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~Handle() { close(); }

  // Asks libuv to close the handle; idempotent.
  void close() {
    if (!block_) return;
    uv_close(reinterpret_cast<uv_handle_t*>(&block_->raw),
             [](uv_handle_t* h) { delete static_cast<Block*>(h->data); });
    block_ = nullptr;
  }
  bool is_open() const { return block_ != nullptr; }

 protected:
  struct Block {
    Raw raw{};
    State state{};
  };

  Handle() = default;
  Raw* raw() { return block_ ? &block_->raw : nullptr; }
  const Raw* raw() const { return block_ ? &block_->raw : nullptr; }
  uv_handle_t* handle() { return reinterpret_cast<uv_handle_t*>(raw()); }
  const uv_handle_t* handle() const { return reinterpret_cast<const uv_handle_t*>(raw()); }
  State* state() { return block_ ? &block_->state : nullptr; }
  static State& state_of(const void* raw_handle) {
    return static_cast<Block*>(static_cast<const Raw*>(raw_handle)->data)->state;
  }

  // Runs init on a fresh block and adopts it on success; a block that libuv
  // never saw is freed here. Returns init's result.
  template <typename Init>
  int init_with(Init&& init) {
    auto* block = new Block;
    const int rc = init(&block->raw);
    if (rc != 0) {
      delete block;
      return rc;
    }
    block->raw.data = block;
    block_ = block;
    return 0;
  }

 private:
  Block* block_ = nullptr;
};

struct TimerState {
  std::function<void()> on_timeout;
};

class Timer : public Handle<uv_timer_t, TimerState> {
 public:
  // A timer that libuv refuses stays closed; its calls then return UV_EINVAL.
  explicit Timer(Loop& loop);
  // First call after timeout ms, then every repeat ms (0: once).
  int start(uint64_t timeout, uint64_t repeat, std::function<void()> on_timeout);
  int stop();
};

struct AsyncState {
  std::function<void()> on_wake;
};

class Async : public Handle<uv_async_t, AsyncState> {
 public:
  // Throws std::system_error when libuv refuses the handle.
  Async(Loop& loop, std::function<void()> on_wake);
  // Any thread; several sends may give one call.
  int send();
};

// An IPv4 socket address from dotted-decimal text and a port; nullopt for
// anything else (a host name, a trailing dot, an empty text).
std::optional<sockaddr_in> ip4_address(const char* text, uint16_t port);

// The sender of a datagram: an IPv4 address, or none for another family.
using DatagramFn = std::function<void(std::span<const uint8_t> bytes, const sockaddr_in* sender)>;

// Room for the next datagram, handed out just before each receive; at
// least 65536 bytes, so that any datagram fits whole.
using ReceiveRoomFn = std::function<std::span<uint8_t>()>;

struct UdpState {
  DatagramFn on_datagram;
  ReceiveRoomFn room;           // when set, the caller's room instead of buffer
  std::vector<uint8_t> buffer;  // one whole datagram of any size
};

class Udp : public Handle<uv_udp_t, UdpState> {
 public:
  // A socket that libuv refuses stays closed; its calls then return UV_EINVAL.
  explicit Udp(Loop& loop);
  Udp(Udp&&) noexcept = default;
  Udp& operator=(Udp&&) noexcept = default;

  int bind(const char* address, uint16_t port, unsigned flags);
  int bind(const sockaddr_in& address, unsigned flags);
  int set_membership(const char* group, const char* interface_address);
  // Sets the kernel receive buffer size in bytes.
  int set_receive_buffer_size(int bytes);
  // The socket's descriptor, once bound; -1 before.
  int fd() const;
  // The address the socket is bound to.
  std::optional<sockaddr_in> local_address() const;
  // Every whole datagram with at least one byte, or with a sender, goes to
  // on_datagram; errors and truncated datagrams are dropped. The bytes lie
  // in the handle's own 65536-byte buffer and are valid only during the call.
  int recv_start(DatagramFn on_datagram);
  // The same, but each datagram is received into the room that room gave
  // just before it, so the caller can keep the bytes without a copy: they
  // lie at the start of that room, which is the caller's own again once
  // on_datagram returns (it may then hand out other room for the next).
  // Room smaller than a datagram truncates it, and it is dropped.
  int recv_start(ReceiveRoomFn room, DatagramFn on_datagram);
  // Sends one datagram at once if the socket has room; a negative libuv
  // error code otherwise (the datagram is then lost).
  int try_send(std::span<const uint8_t> bytes, const sockaddr_in& to);
};

// One outgoing message for Tcp::write: its bytes copied once into a block
// that libuv's write completion frees.
class Outgoing {
 public:
  Outgoing() = default;
  // Empty (false) when no memory could be had.
  static Outgoing copy_of(std::span<const uint8_t> bytes) noexcept;
  Outgoing(Outgoing&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Outgoing& operator=(Outgoing&& other) noexcept {
    if (this != &other) {
      reset();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~Outgoing() { reset(); }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  friend class Tcp;
  struct Block;
  void reset() noexcept;
  Block* block_ = nullptr;
};

// A chunk received on a stream (count > 0, bytes valid only during the
// call), or its end or an error (count < 0, a libuv error code; no bytes).
using ReadFn = std::function<void(ssize_t count, std::span<const uint8_t> bytes)>;
using StatusFn = std::function<void(int status)>;

struct TcpState {
  ReadFn on_read;
  StatusFn on_connect;
  StatusFn on_connection;
  StatusFn on_shutdown;
  std::vector<uint8_t> buffer;
};

class Tcp : public Handle<uv_tcp_t, TcpState> {
 public:
  // A handle that libuv refuses stays closed; its calls then return UV_EINVAL.
  explicit Tcp(Loop& loop);
  Tcp(Tcp&&) noexcept = default;
  Tcp& operator=(Tcp&&) noexcept = default;

  // Starts connecting; on_connect then runs exactly once with 0 or a
  // negative libuv error code (UV_ECANCELED when the handle is closed
  // first). On a non-zero return nothing is called.
  int connect(const sockaddr_in& address, StatusFn on_connect);
  int bind(const sockaddr_in& address);
  // on_connection runs for every incoming connection; accept() takes it.
  int listen(int backlog, StatusFn on_connection);
  int accept(Tcp& client);
  int set_nodelay(bool on);
  std::optional<sockaddr_in> peer() const;
  std::optional<sockaddr_in> local_address() const;
  // Reads into a buffer of buffer_size bytes that the handle owns.
  int read_start(std::size_t buffer_size, ReadFn on_read);
  // Queues one write of the message's bytes; 0, or a negative libuv error
  // code. The message is freed once libuv is done with it, or here on error.
  int write(Outgoing message);
  // Bytes queued for writing and not yet handed to the system.
  std::size_t write_queue_size() const;
  // Ends the sending side once queued writes are out; on_shutdown runs once
  // (UV_ECANCELED when the handle is closed first). On a non-zero return
  // nothing is called.
  int shutdown(StatusFn on_shutdown);
};

}  // namespace tarvo::rt
