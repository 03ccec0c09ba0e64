// The core's receive path (assemblers per connection, the datagram rule,
// routing by request id), request ids, the entry of every request, the
// wait for an answer against the caller's clock, and the loss of the link
// with the silence rule.
#include "link/core.h"

#include <algorithm>

using namespace tarvo::link::wire;
using tarvo::rt::MutexLock;

namespace tarvo::link::core {

namespace {

// The core whose request this thread is running, if any: a request on it
// from here (a store source) would wait for itself.
thread_local const Core* t_requesting = nullptr;

}  // namespace

uint16_t next_request_id(uint16_t counter, uint16_t stream_id, uint16_t file_id,
                         uint16_t query_id) {
  uint16_t id = counter;
  do {
    ++id;
  } while (id == 0 || id == stream_id || id == file_id || id == query_id);
  return id;
}

Core::Core(LinkSession* session, Output& output, Clock& clock, uint16_t first_id)
    : session_(session), output_(output), clock_(clock), id_counter_(first_id) {}

void Core::feed(Channel channel, std::span<const uint8_t> bytes) {
  fed_at_.reset();
  switch (channel) {
    case Channel::Command:
      command_assembler_.feed(bytes);
      break;
    case Channel::Second:
      second_assembler_.feed(bytes);
      break;
    case Channel::Datagram:
      if (auto message = datagram_message(bytes)) on_message(message->header, message->payload);
      break;
  }
}

void Core::on_message(const LinkHeader& header, std::span<const uint8_t> payload) {
  if (header.fixed_size > payload.size()) return;
  MutexLock state(state_lock_);
  // Only this thread can find its own id here, so relaxed order suffices.
  dispatching_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (stream_id_ != 0 && header.id == stream_id_) {
    handle_stream_message(header, payload);
  } else if (query_id_ != 0 && header.id == query_id_ &&
             (header.code == kDC || header.code == kNO)) {
    handle_query_answer(header, payload);
  } else if (file_id_ != 0 && header.id == file_id_) {
    handle_file_answer(header, payload);
  }
  dispatching_.store(std::thread::id(), std::memory_order_relaxed);
}

// The broken connection stays up until the owner closes the session; its
// assembler starts afresh with the next chunk, so messages that happen to
// line up again are still handled.
void Core::on_framing_error() { lose(LINK_LOST_FRAMING); }

void Core::lose(int32_t reason) {
  if (closing_.load() != 0) return;
  int32_t none = LINK_LOST_NONE;
  if (!lost_.compare_exchange_strong(none, reason)) return;
  closed_.store(1);
  {
    // Under the lock, so a requester between its check and its wait
    // cannot miss the wake-up.
    MutexLock state(state_lock_);
    request_done_.notify_all();
  }
  if (lost_fn_ != nullptr) lost_fn_(session_, lost_user_, reason);
}

std::optional<TimePoint> Core::silent_at() const {
  // Before its first sample message a stream cannot fall silent: a device
  // with every channel off sends none, and one that sets up its converters
  // after a change may take longer than the floor to send the first.
  if (stream_id_ == 0 || stream_messages_ == 0) return std::nullopt;
  TimePoint::duration allowed = std::chrono::milliseconds(LINK_SILENCE_FLOOR_MS);
  if (stream_messages_ >= 2) {
    const auto mean = (latest_sample_ - first_sample_) / static_cast<int64_t>(stream_messages_ - 1);
    allowed = std::max(allowed, mean * LINK_SILENCE_INTERVALS);
  }
  return latest_sample_ + allowed;
}

std::optional<TimePoint> Core::check_silence() {
  if (lost() != LINK_LOST_NONE) return std::nullopt;
  {
    MutexLock state(state_lock_);
    const std::optional<TimePoint> at = silent_at();
    if (!at || clock_.now() < *at) return at;
  }
  lose(LINK_LOST_SILENCE);
  return std::nullopt;
}

LinkStreamHealth Core::health() const {
  return LinkStreamHealth{
      health_messages_.load(std::memory_order_relaxed),
      health_values_.load(std::memory_order_relaxed),
      health_gaps_.load(std::memory_order_relaxed),
      health_repeats_.load(std::memory_order_relaxed),
      health_foreign_.load(std::memory_order_relaxed),
  };
}

uint16_t Core::take_id() {
  id_counter_ = next_request_id(id_counter_, stream_id_, file_id_, query_id_);
  return id_counter_;
}

bool Core::enter() {
  if (dispatching_.load(std::memory_order_relaxed) == std::this_thread::get_id() ||
      t_requesting == this)
    return false;
  if (!request_lock_.try_lock()) return false;
  outer_request_ = t_requesting;
  t_requesting = this;
  return true;
}

void Core::leave() {
  t_requesting = outer_request_;
  request_lock_.unlock();
}

int32_t Core::begin(bool refused_while_streaming) {
  if (closed()) return LINK_ERR_CLOSED;
  MutexLock state(state_lock_);
  if (refused_while_streaming && stream_id_ != 0) return LINK_ERR_STREAMING;
  result_ = LINK_ERR_FAILED;
  return LINK_OK;
}

int32_t Core::send_time(uint64_t seconds) {
  alignas(8) uint8_t frame[kHeaderSize + 8];
  uint16_t id;
  {
    MutexLock state(state_lock_);
    id = take_id();
  }
  MessageBuilder message(frame, id, kDT, 8);
  message.put_u64(0, seconds);
  return output_.send({frame, message.finish()});
}

// Waits until the feeding thread has cleared the request's id or
// timeout_ms have passed on the clock. A time-out closes the core for
// requests and clears the id under the state lock, so no late answer
// reaches the caller's buffers; it waits for a callback in progress. A
// loss ends the wait at once the same way.
int32_t Core::wait_for_answer(uint16_t Core::*id, int timeout_ms) {
  const TimePoint deadline = clock_.now() + std::chrono::milliseconds(timeout_ms);
  MutexLock state(state_lock_);
  while (this->*id != 0) {
    if (lost() != LINK_LOST_NONE || clock_.now() >= deadline) {
      closed_.store(1);
      this->*id = 0;
      result_ = LINK_ERR_FAILED;
      return LINK_ERR_FAILED;
    }
    clock_.wait(state_lock_, request_done_, deadline);
  }
  return result_;
}

// Completion on the feeding thread, with state_lock_ held.
void Core::complete(uint16_t Core::*id, int32_t result) {
  result_ = result;
  this->*id = 0;
  request_done_.notify_all();
}

}  // namespace tarvo::link::core
