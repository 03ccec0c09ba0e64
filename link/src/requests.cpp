// The five requests, run on the caller's thread, and the handling of their
// answers on the I/O thread.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "session.h"

using namespace linkwire;

namespace {

constexpr int32_t kChunkSize = sizeof(LinkSession::chunk);

// The common start of every request. On LINK_OK, request_lock is held by
// `held` until the request returns.
int32_t begin_request(LinkSession* s, std::unique_lock<std::mutex>& held, bool refused_while_streaming) {
  if (s == nullptr) return LINK_ERR_CLOSED;
  held = std::unique_lock(s->request_lock, std::try_to_lock);
  if (!held.owns_lock()) return LINK_ERR_BUSY;
  if (s->closed.load() != 0) return LINK_ERR_CLOSED;
  std::lock_guard state(s->state_lock);
  if (refused_while_streaming && s->stream_id != 0) return LINK_ERR_STREAMING;
  s->result = LINK_ERR_FAILED;
  return LINK_OK;
}

// A request that could not queue a message ends at once with its id cleared.
int32_t abandon(LinkSession* s, uint16_t LinkSession::*id) {
  std::lock_guard state(s->state_lock);
  s->*id = 0;
  s->result = LINK_ERR_FAILED;
  return LINK_ERR_FAILED;
}

// Waits until the I/O thread has cleared the request's id or timeout_ms
// have passed. A time-out closes the session for requests and clears the id
// under the state lock, so no late answer reaches the caller's buffers.
int32_t wait_for_answer(LinkSession* s, uint16_t LinkSession::*id, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock state(s->state_lock);
  if (s->request_done.wait_until(state, deadline, [&] { return s->*id == 0; })) return s->result;
  s->closed.store(1);
  s->*id = 0;
  s->result = LINK_ERR_FAILED;
  return LINK_ERR_FAILED;
}

// Completion on the I/O thread, with state_lock held.
void complete(LinkSession* s, uint16_t LinkSession::*id, int32_t result) {
  s->result = result;
  s->*id = 0;
  s->request_done.notify_all();
}

// Ends a file load as failed; its later blocks and result are ignored.
void fail_load(LinkSession* s) {
  s->file_total = 0;
  complete(s, &LinkSession::file_id, LINK_ERR_FAILED);
}

int32_t send_stream_control(LinkSession* s, uint16_t id, uint32_t on) {
  MessageBuilder message(s->out_frame, id, kSC, 4);
  message.put_u32(0, on);
  message.finish();
  return send_frame(s);
}

int32_t send_file_open(LinkSession* s, uint16_t id, const char* name, uint32_t mode) {
  if (name == nullptr) name = "";
  MessageBuilder message(s->out_frame, id, kFO, 8);
  message.append_block(0, name, std::strlen(name), BlockKind::Text);
  message.put_u32(4, mode);
  message.finish();
  return send_frame(s);
}

// A data block of count bytes at position; count 0 is the closing block.
int32_t send_file_data(LinkSession* s, uint16_t id, uint32_t position, int32_t count) {
  MessageBuilder message(s->out_frame, id, kFD, 8);
  message.put_u32(0, position);
  if (count > 0) message.append_block(4, s->chunk, static_cast<std::size_t>(count), BlockKind::Data);
  message.finish();
  return send_frame(s);
}

int32_t send_command(LinkSession* s, uint16_t id, const char* text) {
  if (text == nullptr) text = "";
  MessageBuilder message(s->out_frame, id, kDC, 4);
  message.append_block(0, text, std::strlen(text), BlockKind::Text);
  message.finish();
  return send_frame(s);
}

// Starts a file transfer: a fresh file_id and the transfer's fields.
uint16_t begin_file(LinkSession* s, uint32_t mode, link_load_fn sink, void* user) {
  std::lock_guard state(s->state_lock);
  s->file_id = next_request_id(s);
  s->file_mode = mode;
  s->file_total = 0;
  s->load_fn = sink;
  s->file_user = user;
  return s->file_id;
}

// Sends the source's data and the closing block. Stops early when the device
// has already answered the transfer. 0, or -1 when a message could not be queued.
int32_t send_file_contents(LinkSession* s, uint16_t id, link_store_fn source, void* user) {
  auto still_pending = [&](uint32_t total) {
    std::lock_guard state(s->state_lock);
    if (s->file_id != id) return false;
    s->file_total = total;
    return true;
  };
  uint32_t total = 0;
  for (;;) {
    const int32_t count = std::min(source(s, user, total, s->chunk, kChunkSize), kChunkSize);
    if (count <= 0) break;
    if (send_file_data(s, id, total, count) != 0) return -1;
    total += static_cast<uint32_t>(count);
    if (!still_pending(total)) return 0;
  }
  return send_file_data(s, id, total, 0);
}

}  // namespace

int32_t link_stream_start(LinkSession* s, link_sample_fn sample_fn, void* user) {
  std::unique_lock<std::mutex> held;
  if (int32_t refused = begin_request(s, held, true)) return refused;
  uint16_t id;
  {
    // In place before the start message goes out, so the first sample finds them.
    std::lock_guard state(s->state_lock);
    s->sample_fn = sample_fn;
    s->sample_user = user;
    s->mark = LinkStreamMark{0, UINT32_MAX};
    id = s->stream_id = next_request_id(s);
  }
  const bool queued = send_stream_control(s, id, 1) == 0;
  std::lock_guard state(s->state_lock);
  if (!queued) s->stream_id = 0;
  s->result = queued ? LINK_OK : LINK_ERR_FAILED;
  return s->result;
}

int32_t link_stream_stop(LinkSession* s) {
  std::unique_lock<std::mutex> held;
  if (int32_t refused = begin_request(s, held, false)) return refused;
  uint16_t id;
  {
    std::lock_guard state(s->state_lock);
    id = s->stream_id;
  }
  // The stream stops here even when the device cannot be told.
  const bool queued = id == 0 || send_stream_control(s, id, 0) == 0;
  std::lock_guard state(s->state_lock);
  s->stream_id = 0;
  s->result = queued ? LINK_OK : LINK_ERR_FAILED;
  return s->result;
}

int32_t link_file_load(LinkSession* s, const char* name, link_load_fn sink, void* user) {
  std::unique_lock<std::mutex> held;
  if (int32_t refused = begin_request(s, held, true)) return refused;
  const uint16_t id = begin_file(s, kModeLoad, sink, user);
  if (send_file_open(s, id, name, kModeLoad) != 0) return abandon(s, &LinkSession::file_id);
  return wait_for_answer(s, &LinkSession::file_id, LINK_LOAD_TIMEOUT_MS);
}

int32_t link_file_store(LinkSession* s, const char* name, link_store_fn source, void* user) {
  std::unique_lock<std::mutex> held;
  if (int32_t refused = begin_request(s, held, true)) return refused;
  const uint32_t mode = source ? kModeSave : kModeDelete;
  const uint16_t id = begin_file(s, mode, nullptr, user);
  if (send_file_open(s, id, name, mode) != 0) return abandon(s, &LinkSession::file_id);
  if (source && send_file_contents(s, id, source, user) != 0) return abandon(s, &LinkSession::file_id);
  return wait_for_answer(s, &LinkSession::file_id, LINK_STORE_TIMEOUT_MS);
}

int32_t link_query(LinkSession* s, const char* text, char* reply, int32_t capacity) {
  std::unique_lock<std::mutex> held;
  if (int32_t refused = begin_request(s, held, false)) return refused;
  uint16_t id;
  {
    std::lock_guard state(s->state_lock);
    id = s->query_id = next_request_id(s);
    s->reply = reply;
    s->reply_capacity = capacity;
  }
  if (send_command(s, id, text) != 0) return abandon(s, &LinkSession::query_id);
  return wait_for_answer(s, &LinkSession::query_id, LINK_QUERY_TIMEOUT_MS);
}

void handle_query_answer(LinkSession* s, const LinkHeader& header, std::span<const uint8_t> payload) {
  if (header.code == kNO) {
    complete(s, &LinkSession::query_id, LINK_ERR_REFUSED);
    return;
  }
  if (s->reply != nullptr && s->reply_capacity > 0) {
    std::size_t length = 0;
    if (header.fixed_size >= 4) {
      if (auto text = ref_block(payload, 0, BlockKind::Text)) {
        const auto* chars = reinterpret_cast<const char*>(text->data());
        length = std::min(strnlen(chars, text->size()), static_cast<std::size_t>(s->reply_capacity - 1));
        std::memcpy(s->reply, chars, length);
      }
    }
    s->reply[length] = '\0';
  }
  s->reply = nullptr;
  complete(s, &LinkSession::query_id, LINK_OK);
}

void handle_file_answer(LinkSession* s, const LinkHeader& header, std::span<const uint8_t> payload) {
  switch (header.code) {
    case kFD: {
      if (s->file_mode != kModeLoad || header.fixed_size < 8) return;
      const auto block = ref_block(payload, 4, BlockKind::Data);
      // A block that claims bytes it does not carry would leave a hole in the
      // file: the load fails rather than deliver a file with a gap.
      if (!block && load_u16(payload.data() + 6) != 0) {
        fail_load(s);
        return;
      }
      const std::span<const uint8_t> bytes = block.value_or(payload.first(0));
      // A file past the cap fails before its sink sees the block.
      if (bytes.size() > LINK_LOAD_LIMIT_BYTES - s->file_total) {
        fail_load(s);
        return;
      }
      if (s->load_fn != nullptr &&
          s->load_fn(s, s->file_user, s->file_total, bytes.data(), static_cast<int32_t>(bytes.size())) < 0) {
        fail_load(s);
        return;
      }
      s->file_total += static_cast<uint32_t>(bytes.size());
      return;
    }
    case kFR:
      if (header.fixed_size < 8) return;
      s->file_total = 0;
      complete(s, &LinkSession::file_id, static_cast<int32_t>(load_u32(payload.data() + 4)));
      return;
    case kNO:
      complete(s, &LinkSession::file_id, LINK_ERR_REFUSED);
      return;
    default:
      return;
  }
}
