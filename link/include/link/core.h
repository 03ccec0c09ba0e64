// The link's protocol core, free of sockets and threads of its own: the
// framing of each connection, request ids, the five requests with their
// answers and time-outs, the sample stream with its sequence rule, and
// whether the link is lost (a broken connection or framing, a silent
// stream) with the stream's health figures. It
// is fed received bytes and asks an Output to send; time comes from a
// Clock the caller passes in. The session (session.cpp) wires one core to
// libuv sockets and its I/O thread; tests, the benchmark and the fuzz
// target drive a core directly.
//
// Threads: received bytes are fed on one thread at a time (the I/O thread
// of a session). Requests run on their callers' threads; a second request
// while one runs gets LINK_ERR_BUSY. So does a request made from inside
// one of the core's own callbacks (sample callback, load sink, store
// source): the state lock is held across the handling of one received
// message, and a request from there would wait for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>

#include "link/link.h"
#include "link/wire.h"
#include "runtime/mutex.h"

namespace tarvo::link::core {

enum class Channel { Command, Second, Datagram };

using TimePoint = std::chrono::steady_clock::time_point;

// Where the messages that requests build go. send runs on the requesting
// thread (or the feeding one, for the time message) without any lock of
// the core held; 0 when the message was queued, -1 when it could not be.
class Output {
 public:
  virtual int32_t send(std::span<const uint8_t> message) = 0;

 protected:
  ~Output() = default;
};

// The time of a core's requests. A waiting requester calls wait with
// held locked; wait releases it while waiting and returns holding it,
// when answered is notified, when deadline has come, or early.
class Clock {
 public:
  virtual TimePoint now() = 0;
  virtual void wait(tarvo::rt::Mutex& held, std::condition_variable& answered, TimePoint deadline)
      TARVO_REQUIRES(held) = 0;

 protected:
  ~Clock() = default;
};

// Real time: std::chrono::steady_clock, and a wait on the condition.
class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void wait(tarvo::rt::Mutex& held, std::condition_variable& answered, TimePoint deadline) override
      TARVO_REQUIRES(held) {
    held.wait_until(answered, deadline);
  }
};

// The request id after counter: counting on, never 0 and never one in use.
uint16_t next_request_id(uint16_t counter, uint16_t stream_id, uint16_t file_id, uint16_t query_id);

class Core final : tarvo::link::wire::FrameSink {
 public:
  // session is what the callbacks are given; first_id is the counter the
  // first request id counts on from.
  Core(LinkSession* session, Output& output, Clock& clock, uint16_t first_id);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Received bytes: a chunk of a TCP connection, or one whole datagram
  // from the device (the sender is checked by whoever received it).
  void feed(Channel channel, std::span<const uint8_t> bytes) TARVO_EXCLUDES(state_lock_);

  // The requests, with the results of link.h.
  int32_t stream_start(link_sample_fn sample_fn, void* user)
      TARVO_EXCLUDES(state_lock_, request_lock_);
  int32_t stream_stop() TARVO_EXCLUDES(state_lock_, request_lock_);
  int32_t file_load(const char* name, link_load_fn sink, void* user)
      TARVO_EXCLUDES(state_lock_, request_lock_);
  int32_t file_store(const char* name, link_store_fn source, void* user)
      TARVO_EXCLUDES(state_lock_, request_lock_);
  int32_t query(const char* text, char* reply, int32_t capacity)
      TARVO_EXCLUDES(state_lock_, request_lock_);

  // Sends DT with the given seconds since 1970-01-01 UTC under a fresh id.
  int32_t send_time(uint64_t seconds) TARVO_EXCLUDES(state_lock_);

  // Closed for requests: by close(), a time-out or a loss. Never cleared.
  // close() (the owner's teardown) also ends lost reports.
  void close() {
    closing_.store(1);
    closed_.store(1);
  }
  bool closed() const { return closed_.load() != 0; }

  // The lost report's callback and user pointer; set before the first feed.
  void watch(link_lost_fn lost_fn, void* user) {
    lost_fn_ = lost_fn;
    lost_user_ = user;
  }
  // The connection owner's news that a connection reported an error or
  // its end, or any other loss (a LinkLostReason): the first one after
  // which the core is lost. It closes the core for requests, wakes a
  // waiting requester (which returns LINK_ERR_FAILED) and calls the lost
  // callback once, on this thread, with no lock of the core held. Nothing
  // after close(). Call it on the feeding thread.
  void lose(int32_t reason) TARVO_EXCLUDES(state_lock_);
  // The LinkLostReason, LINK_LOST_NONE while not lost. Any thread.
  int32_t lost() const { return lost_.load(); }
  // The silence rule, on the feeding thread: while a stream runs and no
  // sample message has come for LINK_SILENCE_FLOOR_MS or LINK_SILENCE_INTERVALS
  // mean intervals of this stream, whichever is longer, the core is lost
  // with LINK_LOST_SILENCE. A stream that has brought no sample message
  // yet is never silent. Returns when the stream would next be silent,
  // nullopt when no stream runs, none has come yet or the core is lost.
  std::optional<TimePoint> check_silence() TARVO_EXCLUDES(state_lock_);

  // A datagram that the session dropped because another address sent it.
  void note_foreign_datagram() { bump(health_foreign_, 1); }
  // The stream health figures so far. Any thread, also from a callback.
  LinkStreamHealth health() const;

 private:
  // The common start of every request, with request_lock_ held; 0 or the
  // refusal.
  int32_t begin(bool refused_while_streaming) TARVO_REQUIRES(request_lock_)
      TARVO_EXCLUDES(state_lock_);
  bool enter() TARVO_TRY_ACQUIRE(true, request_lock_);
  void leave() TARVO_RELEASE(request_lock_);
  int32_t run_stream_start(link_sample_fn sample_fn, void* user) TARVO_REQUIRES(request_lock_);
  int32_t run_stream_stop() TARVO_REQUIRES(request_lock_);
  int32_t run_file_load(const char* name, link_load_fn sink, void* user)
      TARVO_REQUIRES(request_lock_);
  int32_t run_file_store(const char* name, link_store_fn source, void* user)
      TARVO_REQUIRES(request_lock_);
  int32_t run_query(const char* text, char* reply, int32_t capacity) TARVO_REQUIRES(request_lock_);

  uint16_t take_id() TARVO_REQUIRES(state_lock_);
  int32_t send_built(std::size_t length) TARVO_REQUIRES(request_lock_) TARVO_EXCLUDES(state_lock_);
  int32_t send_stream_control(uint16_t id, uint32_t on) TARVO_REQUIRES(request_lock_);
  int32_t send_file_open(uint16_t id, const char* name, uint32_t mode)
      TARVO_REQUIRES(request_lock_);
  int32_t send_file_data(uint16_t id, uint32_t position, int32_t count)
      TARVO_REQUIRES(request_lock_);
  int32_t send_file_contents(uint16_t id, link_store_fn source, void* user)
      TARVO_REQUIRES(request_lock_);
  uint16_t begin_file(uint32_t mode, link_load_fn sink, void* user) TARVO_EXCLUDES(state_lock_);
  int32_t abandon(uint16_t Core::*id) TARVO_EXCLUDES(state_lock_);
  int32_t wait_for_answer(uint16_t Core::*id, int timeout_ms) TARVO_EXCLUDES(state_lock_);
  void complete(uint16_t Core::*id, int32_t result) TARVO_REQUIRES(state_lock_);
  void fail_load() TARVO_REQUIRES(state_lock_);

  // Receiving, on the feeding thread; dispatch takes state_lock_ for the
  // whole handling of one message, callbacks included.
  void on_message(const tarvo::link::wire::LinkHeader& header,
                  std::span<const uint8_t> payload) override TARVO_EXCLUDES(state_lock_);
  void on_framing_error() override;
  void handle_query_answer(const tarvo::link::wire::LinkHeader& header,
                           std::span<const uint8_t> payload) TARVO_REQUIRES(state_lock_);
  void handle_file_answer(const tarvo::link::wire::LinkHeader& header,
                          std::span<const uint8_t> payload) TARVO_REQUIRES(state_lock_);
  void handle_stream_message(const tarvo::link::wire::LinkHeader& header,
                             std::span<const uint8_t> payload) TARVO_REQUIRES(state_lock_);
  // Counts an accepted sample message: its gap, its arrival for the silence rule.
  void note_sample(uint32_t sequence) TARVO_REQUIRES(state_lock_);
  std::optional<TimePoint> silent_at() const TARVO_REQUIRES(state_lock_);
  // A health counter has one writer, the feeding thread; readers may be anywhere.
  static void bump(std::atomic<uint64_t>& counter, uint64_t by) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  LinkSession* const session_;
  Output& output_;
  Clock& clock_;
  std::atomic<int32_t> closed_{0};
  std::atomic<int32_t> closing_{0};  // close() was called: no lost report any more
  std::atomic<int32_t> lost_{LINK_LOST_NONE};
  link_lost_fn lost_fn_ = nullptr;  // set before feeding starts, read on the feeding thread
  void* lost_user_ = nullptr;
  std::atomic<uint64_t> health_messages_{0};
  std::atomic<uint64_t> health_values_{0};
  std::atomic<uint64_t> health_gaps_{0};
  std::atomic<uint64_t> health_repeats_{0};
  std::atomic<uint64_t> health_foreign_{0};
  // The thread handling a received message, while it does; a request from
  // it (a sample callback or load sink) would wait for itself.
  std::atomic<std::thread::id> dispatching_{};

  // Held by a request for its whole run, taken without waiting; never by
  // the feeding thread.
  tarvo::rt::Mutex request_lock_;
  const Core* outer_request_ TARVO_GUARDED_BY(request_lock_) =
      nullptr;  // the thread's request around this one
  alignas(8) uint8_t out_frame_[tarvo::link::wire::kMaxBuilt] TARVO_GUARDED_BY(request_lock_);
  uint8_t chunk_[512] TARVO_GUARDED_BY(request_lock_);

  // The request and stream state. The feeding thread holds state_lock_ for
  // the whole handling of one received message, so a requester that
  // completes, times out or stops the stream under it knows that no
  // answer, sink or sample callback is half-way done. Requesters hold it
  // only for short updates, never while sending, calling a store source or
  // waiting (the wait releases it).
  tarvo::rt::Mutex state_lock_;
  std::condition_variable request_done_;
  int32_t result_ TARVO_GUARDED_BY(state_lock_) = LINK_ERR_FAILED;
  uint16_t id_counter_ TARVO_GUARDED_BY(state_lock_);
  uint16_t query_id_ TARVO_GUARDED_BY(state_lock_) = 0;
  char* reply_ TARVO_GUARDED_BY(state_lock_) = nullptr;
  int32_t reply_capacity_ TARVO_GUARDED_BY(state_lock_) = 0;
  link_sample_fn sample_fn_ TARVO_GUARDED_BY(state_lock_) = nullptr;
  void* sample_user_ TARVO_GUARDED_BY(state_lock_) = nullptr;
  uint16_t stream_id_ TARVO_GUARDED_BY(state_lock_) = 0;
  LinkStreamMark mark_ TARVO_GUARDED_BY(state_lock_){};
  // The running stream's arrivals, for gaps and the silence rule: the
  // highest sequence number accepted (none before the first sample
  // message), its first and latest sample message and how many there were.
  std::optional<uint32_t> highest_sequence_ TARVO_GUARDED_BY(state_lock_);
  TimePoint first_sample_ TARVO_GUARDED_BY(state_lock_){};
  TimePoint latest_sample_ TARVO_GUARDED_BY(state_lock_){};
  uint64_t stream_messages_ TARVO_GUARDED_BY(state_lock_) = 0;
  uint16_t file_id_ TARVO_GUARDED_BY(state_lock_) = 0;
  uint32_t file_mode_ TARVO_GUARDED_BY(state_lock_) = 0;
  uint32_t file_total_ TARVO_GUARDED_BY(state_lock_) = 0;
  link_load_fn load_fn_ TARVO_GUARDED_BY(state_lock_) =
      nullptr;  // the store source stays with its requester
  void* file_user_ TARVO_GUARDED_BY(state_lock_) = nullptr;
  alignas(8) int32_t samples_[1024] TARVO_GUARDED_BY(state_lock_);

  // The feeding thread's: when the bytes being fed arrived, read from the
  // clock at the first sample message among them (all the messages of one
  // read arrived together, and one reading per read keeps the clock off
  // the per-message path).
  std::optional<TimePoint> fed_at_;
  // The feeding thread's: one assembler per connection.
  tarvo::link::wire::FrameAssembler command_assembler_{this};
  tarvo::link::wire::FrameAssembler second_assembler_{this};
};

}  // namespace tarvo::link::core
