// The session's fields and the internal entries shared by its parts: the
// I/O thread and sending (session.cpp), the requests and their answers
// (requests.cpp) and the sample stream (stream.cpp).
#pragma once

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "link/link.h"
#include "link/wire.h"

struct ConnectContext {
  uv_connect_t request;  // serves both connection attempts; data is the session
  sockaddr_in address;   // device, command port
  link_open_fn open_fn;
  void* open_user;
};

// Where a requester learns what became of one queued message.
struct WriteTicket {
  int32_t status = 0;
  bool done = false;
};

// One outgoing message, from the requester's copy until libuv is done with it.
struct WriteBlock {
  uv_write_t request;  // data is the block itself
  LinkSession* session;
  uv_buf_t buffer;
  WriteTicket* ticket;  // none once the requester has been told
  WriteBlock* next;     // in the hand-off queue
  // The message's bytes follow the block.
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// Locking: state_lock guards the request and stream state below. The I/O
// thread holds it for the whole handling of one received message, callbacks
// included, so a requester that completes, times out or stops the stream
// under it knows that no answer, sink or sample callback is half-way done.
// Requesters hold it only for short updates, never while sending, calling a
// store source or waiting for the I/O thread (the wait releases it).
// write_lock guards the hand-off queue and its tickets; neither party holds
// it for long. request_lock is never taken by the I/O thread.
struct LinkSession final : linkwire::FrameSink {
  std::atomic<int32_t> closed{0};
  std::thread io_thread;
  std::mutex start_lock;
  std::condition_variable start_signal;
  int32_t start_count = 0;

  uv_loop_t loop{};
  uv_async_t wake{};    // close_all
  uv_async_t writes{};  // drains the hand-off queue
  uv_tcp_t command{};
  bool command_up = false;  // connected; I/O thread only
  uv_tcp_t second{};
  uv_udp_t datagram{};
  sockaddr_in device_address{};
  ConnectContext* connect = nullptr;
  // Why the open failed before a connection was tried (the datagram port
  // could not be bound), reported by the I/O thread; 0 when it did not.
  int32_t open_error = 0;

  // Without sockets and I/O thread: sent messages are kept for inspection.
  bool detached = false;
  bool fail_sends = false;
  std::vector<std::vector<uint8_t>> sent;

  std::mutex write_lock;
  std::condition_variable write_drained;
  WriteBlock* write_head = nullptr;
  WriteBlock* write_tail = nullptr;

  std::mutex request_lock;
  std::mutex state_lock;
  std::condition_variable request_done;
  int32_t result = -1;
  uint16_t id_counter = 0;
  uint16_t query_id = 0;
  char* reply = nullptr;
  int32_t reply_capacity = 0;
  link_sample_fn sample_fn = nullptr;
  void* sample_user = nullptr;
  uint16_t stream_id = 0;
  LinkStreamMark mark{};
  uint16_t file_id = 0;
  uint32_t file_mode = 0;
  uint32_t file_total = 0;
  link_load_fn load_fn = nullptr;  // the store source stays with its requester
  void* file_user = nullptr;

  // Used by the requester holding request_lock only.
  alignas(8) uint8_t out_frame[linkwire::kMaxBuilt];
  uint8_t chunk[512];

  // Used by the I/O thread only (or the feeding thread of a detached session).
  linkwire::FrameAssembler command_assembler{this};
  linkwire::FrameAssembler second_assembler{this};
  alignas(8) int32_t samples[1024];
  alignas(8) uint8_t command_read_buffer[1024];
  alignas(8) uint8_t second_read_buffer[65536];
  alignas(8) uint8_t datagram_buffer[65536];

  void on_message(const linkwire::LinkHeader& header, std::span<const uint8_t> payload) override;
  void on_framing_error() override;
};

// Queues the message built in out_frame on the command connection; 0, or -1
// when no write block could be had or libuv refused the write. Called on a
// requesting thread it returns once the I/O thread has handed the message to
// libuv, so the messages of one request go out in the order built.
int32_t send_frame(LinkSession* s);
// The next request id: never 0 and never an id in use. Call with state_lock held.
uint16_t next_request_id(LinkSession* s);
// Routes one received message; takes state_lock.
void dispatch_message(LinkSession* s, const linkwire::LinkHeader& header,
                      std::span<const uint8_t> payload);
// Answers to the pending query or file transfer; state_lock held.
void handle_query_answer(LinkSession* s, const linkwire::LinkHeader& header,
                         std::span<const uint8_t> payload);
void handle_file_answer(LinkSession* s, const linkwire::LinkHeader& header,
                        std::span<const uint8_t> payload);
// A message under the stream's id; state_lock held.
void handle_stream_message(LinkSession* s, const linkwire::LinkHeader& header,
                           std::span<const uint8_t> payload);
// Handles one datagram received into datagram_buffer from sender.
void receive_datagram(LinkSession* s, std::size_t count, const sockaddr_in& sender);
