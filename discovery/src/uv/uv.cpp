/*
 * Connects libuv's C callbacks to std::function objects kept in each handle's heap block. The
 * start calls store the callback there before handing libuv a captureless lambda, which finds the
 * block again through state_of. A timer or UDP handle whose init failed stays closed, and its
 * methods then return UV_EINVAL or, for fd, -1; loop and async failures throw instead.
 */
#include "uv/uv.h"

#include <system_error>

namespace tarvo::uv {

namespace {

// Largest UDP payload over IPv4.
constexpr size_t kMaxDatagram = 65536;

// On Unix libuv's codes are negated errno values, so -rc is what the generic category expects.
[[noreturn]] void fail(int rc, const char* what) {
  throw std::system_error(-rc, std::generic_category(), what);
}

}  // namespace

Loop::Loop() {
  if (int rc = uv_loop_init(&loop_); rc != 0) fail(rc, "uv_loop_init");
}

Loop::~Loop() {
  // Handles closed without a turn of the loop still wait for their close
  // callbacks, which free their memory.
  uv_run(&loop_, UV_RUN_DEFAULT);
  // Busy here means handles still open but inactive, such as a timer never started. uv_close only
  // queues the closing, so the loop must run again before it can be closed.
  if (uv_loop_close(&loop_) == UV_EBUSY) {
    uv_walk(
        &loop_,
        [](uv_handle_t* h, void*) {
          if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }
}

Timer::Timer(Loop& loop) {
  init_with([&](uv_timer_t* t) { return uv_timer_init(loop.get(), t); });
}

int Timer::start(uint64_t timeout, uint64_t repeat, std::function<void()> on_timeout) {
  if (!is_open()) return UV_EINVAL;
  state()->on_timeout = std::move(on_timeout);
  return uv_timer_start(
      raw(), [](uv_timer_t* t) { state_of(t).on_timeout(); }, timeout, repeat);
}

Async::Async(Loop& loop, std::function<void()> on_wake) {
  const int rc = init_with([&](uv_async_t* a) {
    return uv_async_init(loop.get(), a, [](uv_async_t* h) { state_of(h).on_wake(); });
  });
  if (rc != 0) fail(rc, "uv_async_init");
  // state() is null until init_with has adopted the block, so the callback can only be stored now.
  state()->on_wake = std::move(on_wake);
}

int Async::send() { return is_open() ? uv_async_send(raw()) : UV_EINVAL; }

Udp::Udp(Loop& loop) {
  init_with([&](uv_udp_t* u) { return uv_udp_init(loop.get(), u); });
}

int Udp::bind(const char* address, uint16_t port, unsigned flags) {
  if (!is_open()) return UV_EINVAL;
  sockaddr_in addr{};
  if (int rc = uv_ip4_addr(address, port, &addr); rc != 0) return rc;
  return uv_udp_bind(raw(), reinterpret_cast<const sockaddr*>(&addr), flags);
}

int Udp::set_membership(const char* group, const char* interface_address) {
  if (!is_open()) return UV_EINVAL;
  return uv_udp_set_membership(raw(), group, interface_address, UV_JOIN_GROUP);
}

int Udp::fd() const {
  uv_os_fd_t fd = -1;
  if (!is_open() || uv_fileno(handle(), &fd) != 0) return -1;
  return fd;
}

int Udp::recv_start(std::function<void(std::span<const uint8_t>)> on_datagram) {
  if (!is_open()) return UV_EINVAL;
  state()->on_datagram = std::move(on_datagram);
  // One buffer serves every datagram, so the span given to on_datagram holds good only during that
  // call.
  state()->buffer.resize(kMaxDatagram);
  return uv_udp_recv_start(
      raw(),
      [](uv_handle_t* h, size_t, uv_buf_t* buf) {
        auto& s = state_of(h);
        *buf = uv_buf_init(reinterpret_cast<char*>(s.buffer.data()),
                           static_cast<unsigned>(s.buffer.size()));
      },
      [](uv_udp_t* u, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned flags) {
        // nread 0 with no sender means nothing was there; below 0 an error.
        if (nread < 0 || (nread == 0 && addr == nullptr)) return;
        if (flags & UV_UDP_PARTIAL) return;
        // An empty datagram that has a sender gets this far and is delivered as an empty span.
        state_of(u).on_datagram(
            std::span(reinterpret_cast<const uint8_t*>(buf->base), static_cast<size_t>(nread)));
      });
}

}  // namespace tarvo::uv
