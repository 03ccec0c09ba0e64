// A thin RAII layer over libuv, holding only what the discovery service
// uses: a loop, timers, a cross-thread wake-up and UDP sockets.
//
// Ownership: a handle's memory (the libuv handle and its callback) lives in
// a heap block that only the close callback frees. The owner holds the
// wrapper; close() or destruction asks libuv to close, after which no
// callback of the handle runs and the block goes when the loop next turns.
// A wrapper must therefore be closed on the loop's thread while the loop
// runs, or before the loop is destroyed, which flushes pending closes.
#pragma once

#include <uv.h>

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace tarvo::uv {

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
  // Takes a block whose raw handle init has just initialised.
  void adopt(Block* block) {
    block->raw.data = block;
    block_ = block;
  }
  Raw* raw() { return block_ ? &block_->raw : nullptr; }
  uv_handle_t* handle() { return reinterpret_cast<uv_handle_t*>(raw()); }
  const uv_handle_t* handle() const {
    return block_ ? reinterpret_cast<const uv_handle_t*>(&block_->raw) : nullptr;
  }
  State* state() { return block_ ? &block_->state : nullptr; }
  static State& state_of(void* raw_handle) {
    return static_cast<Block*>(static_cast<Raw*>(raw_handle)->data)->state;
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
    adopt(block);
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
  explicit Timer(Loop& loop);
  // First call after timeout ms, then every repeat ms (0: once).
  int start(uint64_t timeout, uint64_t repeat, std::function<void()> on_timeout);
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

struct UdpState {
  std::function<void(std::span<const uint8_t>)> on_datagram;
  std::vector<uint8_t> buffer;  // one whole datagram of any size
};

class Udp : public Handle<uv_udp_t, UdpState> {
 public:
  explicit Udp(Loop& loop);
  Udp(Udp&&) noexcept = default;
  Udp& operator=(Udp&&) noexcept = default;

  int bind(const char* address, uint16_t port, unsigned flags);
  int set_membership(const char* group, const char* interface_address);
  // The socket's descriptor, once bound; -1 before.
  int fd() const;
  // Every whole datagram goes to on_datagram; errors and truncated
  // datagrams are dropped.
  int recv_start(std::function<void(std::span<const uint8_t>)> on_datagram);
};

}  // namespace tarvo::uv
