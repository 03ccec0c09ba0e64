// Opening and closing a session, its I/O thread, receiving, the write
// hand-off from requesting threads and the routing of received messages.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "session.h"

using namespace linkwire;

namespace {

// The session whose loop runs on this thread, if any.
thread_local LinkSession* io_session = nullptr;

LinkSession* session_of(const void* handle) {
  return static_cast<LinkSession*>(static_cast<const uv_handle_t*>(handle)->data);
}

void on_closed(uv_handle_t* handle) { handle->data = nullptr; }

void close_if_open(uv_handle_t* handle) {
  if (handle->data != nullptr) uv_close(handle, on_closed);
}

void close_all(uv_async_t* wake) {
  LinkSession* s = session_of(wake);
  close_if_open(reinterpret_cast<uv_handle_t*>(&s->command));
  close_if_open(reinterpret_cast<uv_handle_t*>(&s->second));
  close_if_open(reinterpret_cast<uv_handle_t*>(&s->datagram));
  close_if_open(reinterpret_cast<uv_handle_t*>(&s->writes));
  close_if_open(reinterpret_cast<uv_handle_t*>(&s->wake));
}

void report_open(LinkSession* s, int32_t status);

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
  if (s->connect != nullptr && s->open_error != 0) report_open(s, s->open_error);
  uv_run(&s->loop, UV_RUN_DEFAULT);
  io_session = nullptr;
}

// --- sending --------------------------------------------------------------

void on_written(uv_write_t* request, int) { std::free(request->data); }

// On the I/O thread: hands one block to libuv, or frees it. A connection
// that never came up is refused here rather than failing later.
int32_t write_block(LinkSession* s, WriteBlock* block) {
  if (s->command.data == nullptr || !s->command_up) {
    std::free(block);
    return -1;
  }
  if (uv_write(&block->request, reinterpret_cast<uv_stream_t*>(&s->command), &block->buffer, 1,
               on_written) != 0) {
    std::free(block);
    return -1;
  }
  return 0;
}

void settle(LinkSession* s, WriteTicket* ticket, int32_t status) {
  if (ticket == nullptr) return;
  std::lock_guard lock(s->write_lock);
  ticket->status = status;
  ticket->done = true;
}

// Takes every queued block off the hand-off queue, in order.
WriteBlock* take_writes(LinkSession* s) {
  std::lock_guard lock(s->write_lock);
  WriteBlock* head = s->write_head;
  s->write_head = s->write_tail = nullptr;
  return head;
}

void drain_writes(uv_async_t* writes) {
  LinkSession* s = session_of(writes);
  WriteBlock* block = take_writes(s);
  while (block != nullptr) {
    WriteBlock* next = block->next;
    WriteTicket* ticket = block->ticket;  // the block may be gone after write_block
    settle(s, ticket, write_block(s, block));
    block = next;
  }
  s->write_drained.notify_all();
}

// Frees blocks that never reached the I/O thread; tells any waiter.
void discard_writes(LinkSession* s) {
  WriteBlock* block = take_writes(s);
  while (block != nullptr) {
    WriteBlock* next = block->next;
    settle(s, block->ticket, -1);
    std::free(block);
    block = next;
  }
  s->write_drained.notify_all();
}

// Copies the message at the front of frame into a write block and queues it.
int32_t queue_message(LinkSession* s, const uint8_t* frame) {
  const std::size_t length = load_u16(frame);
  auto* block = static_cast<WriteBlock*>(std::malloc(sizeof(WriteBlock) + length));
  if (block == nullptr) return -1;
  std::memcpy(block->bytes(), frame, length);
  block->request.data = block;
  block->session = s;
  block->buffer = uv_buf_init(reinterpret_cast<char*>(block->bytes()), static_cast<unsigned>(length));
  block->ticket = nullptr;
  block->next = nullptr;

  if (s->detached) {
    std::lock_guard lock(s->write_lock);
    s->sent.emplace_back(frame, frame + length);
    std::free(block);
    return s->fail_sends ? -1 : 0;
  }
  if (io_session == s) return write_block(s, block);

  // Another thread: the I/O thread writes the block and tells us whether
  // libuv took it. It never waits for us, so waiting here is safe.
  WriteTicket ticket;
  block->ticket = &ticket;
  {
    std::lock_guard lock(s->write_lock);
    (s->write_tail ? s->write_tail->next : s->write_head) = block;
    s->write_tail = block;
  }
  uv_async_send(&s->writes);
  std::unique_lock lock(s->write_lock);
  s->write_drained.wait(lock, [&] { return ticket.done; });
  return ticket.status;
}

// --- receiving ------------------------------------------------------------

void alloc_command(uv_handle_t* handle, std::size_t, uv_buf_t* buffer) {
  LinkSession* s = session_of(handle);
  *buffer = s ? uv_buf_init(reinterpret_cast<char*>(s->command_read_buffer),
                            sizeof s->command_read_buffer)
              : uv_buf_init(nullptr, 0);
}

void alloc_second(uv_handle_t* handle, std::size_t, uv_buf_t* buffer) {
  LinkSession* s = session_of(handle);
  *buffer = s ? uv_buf_init(reinterpret_cast<char*>(s->second_read_buffer),
                            sizeof s->second_read_buffer)
              : uv_buf_init(nullptr, 0);
}

void alloc_datagram(uv_handle_t* handle, std::size_t, uv_buf_t* buffer) {
  LinkSession* s = session_of(handle);
  *buffer = s ? uv_buf_init(reinterpret_cast<char*>(s->datagram_buffer), sizeof s->datagram_buffer)
              : uv_buf_init(nullptr, 0);
}

// An error or the end of a stream is left alone: the next request times out.
void on_read(uv_stream_t* stream, ssize_t count, const uv_buf_t* buffer) {
  LinkSession* s = session_of(stream);
  if (s == nullptr || count <= 0) return;
  FrameAssembler& assembler = stream == reinterpret_cast<uv_stream_t*>(&s->command)
                                  ? s->command_assembler
                                  : s->second_assembler;
  assembler.feed({reinterpret_cast<const uint8_t*>(buffer->base), static_cast<std::size_t>(count)});
}

void on_datagram(uv_udp_t* handle, ssize_t count, const uv_buf_t*, const sockaddr* sender,
                 unsigned) {
  LinkSession* s = session_of(handle);
  if (s == nullptr || count <= 0 || sender == nullptr || sender->sa_family != AF_INET) return;
  receive_datagram(s, static_cast<std::size_t>(count), *reinterpret_cast<const sockaddr_in*>(sender));
}

// --- opening --------------------------------------------------------------

void report_open(LinkSession* s, int32_t status) {
  ConnectContext* context = s->connect;
  if (context->open_fn) context->open_fn(s, context->open_user, status);
  s->connect = nullptr;
  delete context;
}

void send_time(LinkSession* s) {
  alignas(8) uint8_t frame[kHeaderSize + 8];
  uint16_t id;
  {
    std::lock_guard lock(s->state_lock);
    id = next_request_id(s);
  }
  MessageBuilder message(frame, id, kDT, 8);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  message.put_u64(0, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  message.finish();
  queue_message(s, frame);
}

void on_second_connected(uv_connect_t* request, int status) {
  auto* s = static_cast<LinkSession*>(request->data);
  if (s == nullptr || s->connect == nullptr) return;
  if (status != 0) {
    report_open(s, status);
    return;
  }
  // Failures from here on are not reported: the link counts as open. The
  // datagram socket was bound by link_open.
  int size = 1048576;
  uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(&s->datagram), &size);
  uv_udp_recv_start(&s->datagram, alloc_datagram, on_datagram);
  uv_read_start(reinterpret_cast<uv_stream_t*>(&s->command), alloc_command, on_read);
  uv_read_start(reinterpret_cast<uv_stream_t*>(&s->second), alloc_second, on_read);
  send_time(s);
  report_open(s, 0);
}

void on_command_connected(uv_connect_t* request, int status) {
  auto* s = static_cast<LinkSession*>(request->data);
  if (s == nullptr || s->connect == nullptr) return;
  if (status != 0) {
    report_open(s, status);
    return;
  }
  s->command_up = true;
  int rc = uv_tcp_init(&s->loop, &s->second);
  if (rc == 0) {
    s->second.data = s;
    sockaddr_in address = s->connect->address;
    address.sin_port = htons(LINK_SECOND_PORT);
    rc = uv_tcp_connect(request, &s->second, reinterpret_cast<const sockaddr*>(&address),
                        on_second_connected);
  }
  if (rc != 0) report_open(s, rc);
}

// Undoes a link_open that failed after the loop was set up: a pending
// connect is cancelled without a report, every handle is closed and the
// loop run until they are gone.
void abandon_open(LinkSession* s, ConnectContext* context) {
  s->connect = nullptr;
  close_if_open(reinterpret_cast<uv_handle_t*>(&s->command));
  close_if_open(reinterpret_cast<uv_handle_t*>(&s->datagram));
  close_if_open(reinterpret_cast<uv_handle_t*>(&s->writes));
  close_if_open(reinterpret_cast<uv_handle_t*>(&s->wake));
  uv_run(&s->loop, UV_RUN_DEFAULT);
  uv_loop_close(&s->loop);
  delete context;
  delete s;
}

}  // namespace

// --- internal entries -----------------------------------------------------

int32_t send_frame(LinkSession* s) { return queue_message(s, s->out_frame); }

uint16_t next_request_id(LinkSession* s) {
  uint16_t id = s->id_counter;
  do {
    ++id;
  } while (id == 0 || id == s->stream_id || id == s->file_id || id == s->query_id);
  s->id_counter = id;
  return id;
}

void dispatch_message(LinkSession* s, const LinkHeader& header, std::span<const uint8_t> payload) {
  if (header.fixed_size > payload.size()) return;
  std::lock_guard lock(s->state_lock);
  if (s->stream_id != 0 && header.id == s->stream_id) {
    handle_stream_message(s, header, payload);
    return;
  }
  if (s->query_id != 0 && header.id == s->query_id && (header.code == kDC || header.code == kNO)) {
    handle_query_answer(s, header, payload);
    return;
  }
  if (s->file_id != 0 && header.id == s->file_id) handle_file_answer(s, header, payload);
}

void receive_datagram(LinkSession* s, std::size_t count, const sockaddr_in& sender) {
  if (sender.sin_addr.s_addr != s->device_address.sin_addr.s_addr) return;
  if (auto message = datagram_message({s->datagram_buffer, count}))
    dispatch_message(s, message->header, message->payload);
}

void LinkSession::on_message(const LinkHeader& header, std::span<const uint8_t> payload) {
  dispatch_message(this, header, payload);
}

// The connection stays up and its messages are still handled; only
// requests are refused from now on.
void LinkSession::on_framing_error() { closed.store(1); }

// --- public entries -------------------------------------------------------

LinkSession* link_open(const char* host, link_open_fn open_fn, void* user) {
  sockaddr_in address;
  if (host == nullptr || uv_ip4_addr(host, LINK_COMMAND_PORT, &address) != 0) return nullptr;
  auto* s = new (std::nothrow) LinkSession;
  auto* context = new (std::nothrow) ConnectContext{};
  if (s == nullptr || context == nullptr) {
    delete s;
    delete context;
    return nullptr;
  }
  s->device_address = address;
  context->address = address;
  context->open_fn = open_fn;
  context->open_user = user;

  if (uv_loop_init(&s->loop) != 0) {
    delete context;
    delete s;
    return nullptr;
  }
  uv_async_init(&s->loop, &s->wake, close_all);
  s->wake.data = s;
  uv_async_init(&s->loop, &s->writes, drain_writes);
  s->writes.data = s;
  s->command.data = s->second.data = s->datagram.data = nullptr;
  context->request.data = s;
  s->connect = context;

  // The datagram port is taken first and for this session alone: a port
  // shared with another client would hand it some or all of our sample
  // datagrams. When it is taken the open fails with that error before the
  // device is ever contacted.
  if (uv_udp_init(&s->loop, &s->datagram) != 0) {
    abandon_open(s, context);
    return nullptr;
  }
  s->datagram.data = s;
  sockaddr_in any;
  uv_ip4_addr("0.0.0.0", LINK_DATAGRAM_PORT, &any);
  s->open_error = uv_udp_bind(&s->datagram, reinterpret_cast<const sockaddr*>(&any), 0);

  if (s->open_error == 0) {
    if (uv_tcp_init(&s->loop, &s->command) != 0) {
      abandon_open(s, context);
      return nullptr;
    }
    s->command.data = s;
    if (uv_tcp_connect(&context->request, &s->command,
                       reinterpret_cast<const sockaddr*>(&context->address),
                       on_command_connected) != 0) {
      abandon_open(s, context);
      return nullptr;
    }
  }

  // Any reading of the process clock that differs between runs will do.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  s->id_counter = static_cast<uint16_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  try {
    s->io_thread = std::thread(io_main, s);
  } catch (...) {
    abandon_open(s, context);
    return nullptr;
  }
  rendezvous(s);
  return s;
}

int32_t link_close(LinkSession* s) {
  if (s == nullptr) return 0;
  s->closed.store(1);
  if (!s->detached) {
    uv_async_send(&s->wake);
    s->io_thread.join();
    uv_loop_close(&s->loop);
    discard_writes(s);
    delete s->connect;
  }
  delete s;
  return 0;
}
