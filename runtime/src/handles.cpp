// The libuv calls behind the RAII layer. Requests (connect, write,
// shutdown) live in heap blocks of their own that their completion frees.
#include "runtime/handles.h"

#include <sys/socket.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace tarvo::rt {

namespace {

// Largest UDP payload over IPv4.
constexpr size_t kMaxDatagram = 65536;

// On POSIX, libuv's error codes are errno values negated, so -rc gives the positive errno that
// generic_category() can word: UV_ENOMEM is -ENOMEM and becomes ENOMEM.
[[noreturn]] void fail(int rc, const char* what) {
  throw std::system_error(-rc, std::generic_category(), what);
}

// An IPv4 address that a libuv name call (getsockname, getpeername) gives
// for handle; nullopt on error or for another family.
template <typename Raw>
std::optional<sockaddr_in> ip4_name(int (*name)(const Raw*, sockaddr*, int*), const Raw* handle) {
  // local_address() and peer() pass raw() without testing is_open(), so a null handle has to be
  // answered here.
  if (handle == nullptr) return std::nullopt;
  // Roomy enough for an IPv6 name too, so the family can be checked before the cast to
  // sockaddr_in.
  sockaddr_storage address{};
  int length = sizeof address;
  if (name(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.ss_family != AF_INET)
    return std::nullopt;
  return *reinterpret_cast<const sockaddr_in*>(&address);
}

}  // namespace

Loop::Loop() {
  // A throw here means the destructor does not run, so uv_loop_close() is not called on a loop
  // that was not set up.
  if (int rc = uv_loop_init(&loop_); rc != 0) fail(rc, "uv_loop_init");
}

Loop::~Loop() {
  // Handles closed without a turn of the loop still wait for their close
  // callbacks, which free their memory.
  uv_run(&loop_, UV_RUN_DEFAULT);
  // The first run ends once no active, referenced handle is left. A handle that is open but idle,
  // such as a stopped timer, survives it and makes this call report UV_EBUSY.
  if (uv_loop_close(&loop_) == UV_EBUSY) {
    uv_walk(
        &loop_,
        [](uv_handle_t* h, void*) {
          // uv_close() must not be called twice on one handle, so those already closing are passed
          // over.
          if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    // A close completes only in a turn of the loop, so the second uv_loop_close() needs this run
    // before it.
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }
}

Timer::Timer(Loop& loop) {
  init_with([&](uv_timer_t* t) { return uv_timer_init(loop.get(), t); });
}

// Times are in milliseconds: start(100, 0, f) fires once after about 100, start(100, 50, f) then
// goes on every 50. libuv takes a plain function pointer, so the lambda captures nothing and finds
// on_timeout through state_of().
int Timer::start(uint64_t timeout, uint64_t repeat, std::function<void()> on_timeout) {
  if (!is_open()) return UV_EINVAL;
  state()->on_timeout = std::move(on_timeout);
  return uv_timer_start(
      raw(), [](uv_timer_t* t) { state_of(t).on_timeout(); }, timeout, repeat);
}

int Timer::stop() { return is_open() ? uv_timer_stop(raw()) : UV_EINVAL; }

Async::Async(Loop& loop, std::function<void()> on_wake) {
  const int rc = init_with([&](uv_async_t* a) {
    return uv_async_init(loop.get(), a, [](uv_async_t* h) { state_of(h).on_wake(); });
  });
  if (rc != 0) fail(rc, "uv_async_init");
  // Wakes are delivered from a turn of the loop, not from uv_async_init(), so on the loop's thread
  // the function is in place before the first one.
  state()->on_wake = std::move(on_wake);
}

// libuv may merge sends: three before the loop turns can give a single on_wake call, so on_wake
// must take all pending work, not one item.
int Async::send() { return is_open() ? uv_async_send(raw()) : UV_EINVAL; }

// port is in host byte order; uv_ip4_addr() stores it in network order. Null and text that is not
// a dotted IPv4 address both give nullopt.
std::optional<sockaddr_in> ip4_address(const char* text, uint16_t port) {
  sockaddr_in address{};
  if (text == nullptr || uv_ip4_addr(text, port, &address) != 0) return std::nullopt;
  return address;
}

Udp::Udp(Loop& loop) {
  init_with([&](uv_udp_t* u) { return uv_udp_init(loop.get(), u); });
}

int Udp::bind(const char* address, uint16_t port, unsigned flags) {
  const std::optional<sockaddr_in> addr = ip4_address(address, port);
  if (!addr) return UV_EINVAL;
  return bind(*addr, flags);
}

int Udp::bind(const sockaddr_in& address, unsigned flags) {
  if (!is_open()) return UV_EINVAL;
  return uv_udp_bind(raw(), reinterpret_cast<const sockaddr*>(&address), flags);
}

int Udp::set_membership(const char* group, const char* interface_address) {
  if (!is_open()) return UV_EINVAL;
  return uv_udp_set_membership(raw(), group, interface_address, UV_JOIN_GROUP);
}

// libuv reads a value of 0 as a query, so 0 changes nothing, and the size it answers with lands in
// the local copy.
int Udp::set_receive_buffer_size(int bytes) {
  if (!is_open()) return UV_EINVAL;
  return uv_recv_buffer_size(handle(), &bytes);
}

// -1 also before the socket exists, since libuv may create it only at bind. The descriptor stays
// libuv's: callers must not close it.
int Udp::fd() const {
  uv_os_fd_t fd = -1;
  if (!is_open() || uv_fileno(handle(), &fd) != 0) return -1;
  return fd;
}

std::optional<sockaddr_in> Udp::local_address() const {
  return ip4_name(uv_udp_getsockname, raw());
}

int Udp::recv_start(DatagramFn on_datagram) { return recv_start(nullptr, std::move(on_datagram)); }

int Udp::recv_start(ReceiveRoomFn room, DatagramFn on_datagram) {
  if (!is_open()) return UV_EINVAL;
  state()->on_datagram = std::move(on_datagram);
  state()->room = std::move(room);
  // The inner buffer is allocated only when no room function supplies the memory.
  if (!state()->room) state()->buffer.resize(kMaxDatagram);
  return uv_udp_recv_start(
      raw(),
      [](uv_handle_t* h, size_t, uv_buf_t* buf) {
        auto& s = state_of(h);
        // An empty span from room makes libuv report UV_ENOBUFS, which the receive callback drops
        // as an error, so on_datagram is not called.
        const std::span<uint8_t> room = s.room ? s.room() : std::span<uint8_t>(s.buffer);
        *buf =
            uv_buf_init(reinterpret_cast<char*>(room.data()), static_cast<unsigned>(room.size()));
      },
      [](uv_udp_t* u, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned flags) {
        // nread 0 with no sender means nothing was there; below 0 an error.
        if (nread < 0 || (nread == 0 && addr == nullptr)) return;
        // The datagram was longer than the buffer and its tail is lost: 2000 bytes into a room of
        // 1500 are dropped whole, not passed on cut short.
        if (flags & UV_UDP_PARTIAL) return;
        const auto* sender = addr != nullptr && addr->sa_family == AF_INET
                                 ? reinterpret_cast<const sockaddr_in*>(addr)
                                 : nullptr;
        // An empty datagram that has a sender arrives here as an empty span. With the inner
        // buffer, the bytes hold only during the call, as the next datagram reuses it.
        state_of(u).on_datagram(
            std::span(reinterpret_cast<const uint8_t*>(buf->base), static_cast<size_t>(nread)),
            sender);
      });
}

// Nothing is queued, so bytes need not outlive the call. The result is the number of bytes sent or
// a negative code, UV_EAGAIN when the socket cannot take it now.
int Udp::try_send(std::span<const uint8_t> bytes, const sockaddr_in& to) {
  if (!is_open()) return UV_EINVAL;
  uv_buf_t buf = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(bytes.data())),
                             static_cast<unsigned>(bytes.size()));
  return uv_udp_try_send(raw(), &buf, 1, reinterpret_cast<const sockaddr*>(&to));
}

// The write request, its buffer descriptor and the bytes, in one allocation.
struct Outgoing::Block {
  uv_write_t request;
  uv_buf_t buffer;
  // The payload starts right behind the struct, where copy_of() reserves its space: 10 bytes take
  // sizeof(Block) + 10.
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

Outgoing Outgoing::copy_of(std::span<const uint8_t> bytes) noexcept {
  Outgoing out;
  auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + bytes.size()));
  // The empty result carries the failed allocation to write(), which turns it into UV_ENOMEM. An
  // empty message still gets a block and so is not mistaken for this.
  if (block == nullptr) return out;
  if (!bytes.empty()) std::memcpy(block->bytes(), bytes.data(), bytes.size());
  // The completion in write() gets only the request and frees the whole block through this
  // pointer.
  block->request.data = block;
  block->buffer =
      uv_buf_init(reinterpret_cast<char*>(block->bytes()), static_cast<unsigned>(bytes.size()));
  out.block_ = block;
  return out;
}

void Outgoing::reset() noexcept {
  std::free(block_);
  block_ = nullptr;
}

Tcp::Tcp(Loop& loop) {
  init_with([&](uv_tcp_t* t) { return uv_tcp_init(loop.get(), t); });
}

int Tcp::connect(const sockaddr_in& address, StatusFn on_connect) {
  if (!is_open()) return UV_EINVAL;
  auto* request = new (std::nothrow) uv_connect_t;
  if (request == nullptr) return UV_ENOMEM;
  // Set before the call so that it is in place whenever the completion runs. It is replaced even
  // if uv_tcp_connect() then fails.
  state()->on_connect = std::move(on_connect);
  const int rc = uv_tcp_connect(request, raw(), reinterpret_cast<const sockaddr*>(&address),
                                [](uv_connect_t* req, int status) {
                                  // The handle's block outlives this call: libuv
                                  // cancels a pending connect before closing.
                                  StatusFn& fn = state_of(req->handle).on_connect;
                                  // fn is looked up first because req->handle cannot be read after
                                  // the delete.
                                  delete req;
                                  if (fn) fn(status);
                                });
  // On an error return libuv does not run the callback, so the request is freed here; otherwise
  // the callback frees it.
  if (rc != 0) delete request;
  return rc;
}

// A port already in use may be reported only by the later listen() or connect().
int Tcp::bind(const sockaddr_in& address) {
  if (!is_open()) return UV_EINVAL;
  return uv_tcp_bind(raw(), reinterpret_cast<const sockaddr*>(&address), 0);
}

// on_connection is called without a test for emptiness, unlike on_connect. It should call accept()
// to take the waiting connection when status is 0.
int Tcp::listen(int backlog, StatusFn on_connection) {
  if (!is_open()) return UV_EINVAL;
  state()->on_connection = std::move(on_connection);
  return uv_listen(reinterpret_cast<uv_stream_t*>(raw()), backlog,
                   [](uv_stream_t* server, int status) { state_of(server).on_connection(status); });
}

// client must be open, not yet connected and on the same loop as this handle.
int Tcp::accept(Tcp& client) {
  if (!is_open() || !client.is_open()) return UV_EINVAL;
  return uv_accept(reinterpret_cast<uv_stream_t*>(raw()),
                   reinterpret_cast<uv_stream_t*>(client.raw()));
}

int Tcp::set_nodelay(bool on) { return is_open() ? uv_tcp_nodelay(raw(), on ? 1 : 0) : UV_EINVAL; }

std::optional<sockaddr_in> Tcp::peer() const { return ip4_name(uv_tcp_getpeername, raw()); }

std::optional<sockaddr_in> Tcp::local_address() const {
  return ip4_name(uv_tcp_getsockname, raw());
}

int Tcp::read_start(std::size_t buffer_size, ReadFn on_read) {
  if (!is_open()) return UV_EINVAL;
  state()->on_read = std::move(on_read);
  // One buffer serves every read, so on_read must copy what it wants to keep. A size of 0 would
  // leave libuv no room and bring UV_ENOBUFS instead of data.
  state()->buffer.resize(buffer_size);
  return uv_read_start(
      reinterpret_cast<uv_stream_t*>(raw()),
      [](uv_handle_t* h, size_t, uv_buf_t* buf) {
        auto& s = state_of(h);
        *buf = uv_buf_init(reinterpret_cast<char*>(s.buffer.data()),
                           static_cast<unsigned>(s.buffer.size()));
      },
      [](uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
        // 0 is libuv's "nothing this time" and no event.
        if (nread == 0) return;
        auto& s = state_of(stream);
        if (nread < 0) {
          // The end of the stream comes this way too, as UV_EOF, with an empty span.
          s.on_read(nread, {});
          return;
        }
        s.on_read(nread, std::span(reinterpret_cast<const uint8_t*>(buf->base),
                                   static_cast<size_t>(nread)));
      });
}

int Tcp::write(Outgoing message) {
  if (!message) return UV_ENOMEM;
  if (!is_open()) return UV_EINVAL;
  Outgoing::Block* block = message.block_;
  // The completion ignores its status, so a return of 0 says that libuv took the message, not that
  // it was sent. On an error the block stays with message.
  const int rc = uv_write(&block->request, reinterpret_cast<uv_stream_t*>(raw()), &block->buffer, 1,
                          [](uv_write_t* request, int) { std::free(request->data); });
  if (rc == 0) message.block_ = nullptr;  // libuv's until the completion
  return rc;
}

// Bytes still waiting to be written, by which a caller can hold back; a closed handle counts as 0.
std::size_t Tcp::write_queue_size() const {
  return is_open() ? uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t*>(raw()))
                   : 0;
}

// Ends only the sending side, after the writes already queued; reading goes on. The request is
// owned as in connect(): freed by the callback, or below when uv_shutdown() refuses it.
int Tcp::shutdown(StatusFn on_shutdown) {
  if (!is_open()) return UV_EINVAL;
  auto* request = new (std::nothrow) uv_shutdown_t;
  if (request == nullptr) return UV_ENOMEM;
  state()->on_shutdown = std::move(on_shutdown);
  const int rc = uv_shutdown(request, reinterpret_cast<uv_stream_t*>(raw()),
                             [](uv_shutdown_t* req, int status) {
                               StatusFn& fn = state_of(req->handle).on_shutdown;
                               delete req;
                               if (fn) fn(status);
                             });
  if (rc != 0) delete request;
  return rc;
}

}  // namespace tarvo::rt
