// The five requests of the core, run on the caller's thread, and the
// handling of their answers on the feeding thread.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "link/core.h"

using namespace tarvo::link::wire;
using tarvo::rt::MutexLock;

namespace tarvo::link::core {

namespace {

constexpr int32_t kChunkSize = 512;

}  // namespace

// Every request: refused at once while another runs (or from inside a
// callback of this core), then the common checks, then its own steps.
int32_t Core::stream_start(link_sample_fn sample_fn, void* user) {
  if (!enter()) return LINK_ERR_BUSY;
  const int32_t result = run_stream_start(sample_fn, user);
  leave();
  return result;
}

int32_t Core::stream_stop() {
  if (!enter()) return LINK_ERR_BUSY;
  const int32_t result = run_stream_stop();
  leave();
  return result;
}

int32_t Core::file_load(const char* name, link_load_fn sink, void* user) {
  if (!enter()) return LINK_ERR_BUSY;
  const int32_t result = run_file_load(name, sink, user);
  leave();
  return result;
}

int32_t Core::file_store(const char* name, link_store_fn source, void* user) {
  if (!enter()) return LINK_ERR_BUSY;
  const int32_t result = run_file_store(name, source, user);
  leave();
  return result;
}

int32_t Core::query(const char* text, char* reply, int32_t capacity) {
  if (!enter()) return LINK_ERR_BUSY;
  const int32_t result = run_query(text, reply, capacity);
  leave();
  return result;
}

// A request that could not queue a message ends at once with its id cleared.
int32_t Core::abandon(uint16_t Core::*id) {
  MutexLock state(state_lock_);
  this->*id = 0;
  result_ = LINK_ERR_FAILED;
  return LINK_ERR_FAILED;
}

int32_t Core::send_built(std::size_t length) { return output_.send({out_frame_, length}); }

int32_t Core::send_stream_control(uint16_t id, uint32_t on) {
  MessageBuilder message(out_frame_, id, kSC, 4);
  message.put_u32(0, on);
  return send_built(message.finish());
}

int32_t Core::send_file_open(uint16_t id, const char* name, uint32_t mode) {
  if (name == nullptr) name = "";
  MessageBuilder message(out_frame_, id, kFO, 8);
  message.append_block(0, name, std::strlen(name), BlockKind::Text);
  message.put_u32(4, mode);
  return send_built(message.finish());
}

// A data block of count bytes of chunk_ at position; count 0 is the closing block.
int32_t Core::send_file_data(uint16_t id, uint32_t position, int32_t count) {
  MessageBuilder message(out_frame_, id, kFD, 8);
  message.put_u32(0, position);
  if (count > 0) message.append_block(4, chunk_, static_cast<std::size_t>(count), BlockKind::Data);
  return send_built(message.finish());
}

// Starts a file transfer: a fresh file id and the transfer's fields.
uint16_t Core::begin_file(uint32_t mode, link_load_fn sink, void* user) {
  MutexLock state(state_lock_);
  file_id_ = take_id();
  file_mode_ = mode;
  file_total_ = 0;
  load_fn_ = sink;
  file_user_ = user;
  return file_id_;
}

// Sends the source's data and the closing block. Stops early when the device
// has already answered the transfer. 0, or -1 when a message could not be queued.
int32_t Core::send_file_contents(uint16_t id, link_store_fn source, void* user) {
  auto still_pending = [&](uint32_t total) {
    MutexLock state(state_lock_);
    if (file_id_ != id) return false;
    file_total_ = total;
    return true;
  };
  uint32_t total = 0;
  for (;;) {
    const int32_t count = std::min(source(session_, user, total, chunk_, kChunkSize), kChunkSize);
    if (count <= 0) break;
    if (send_file_data(id, total, count) != 0) return -1;
    total += static_cast<uint32_t>(count);
    if (!still_pending(total)) return 0;
  }
  return send_file_data(id, total, 0);
}

int32_t Core::run_stream_start(link_sample_fn sample_fn, void* user) {
  if (int32_t refused = begin(true)) return refused;
  uint16_t id;
  {
    // In place before the start message goes out, so the first sample finds them.
    MutexLock state(state_lock_);
    sample_fn_ = sample_fn;
    sample_user_ = user;
    mark_ = LinkStreamMark{0, UINT32_MAX};
    highest_sequence_.reset();
    stream_messages_ = 0;
    id = stream_id_ = take_id();
  }
  const bool queued = send_stream_control(id, 1) == 0;
  MutexLock state(state_lock_);
  if (!queued) stream_id_ = 0;
  result_ = queued ? LINK_OK : LINK_ERR_FAILED;
  return result_;
}

int32_t Core::run_stream_stop() {
  if (lost() != LINK_LOST_NONE) {
    // Refused with nothing sent, like every request on a lost session; but
    // the stream stops here, so no more samples are delivered. The device
    // streams on until the owner closes the session.
    MutexLock state(state_lock_);
    stream_id_ = 0;
    return LINK_ERR_CLOSED;
  }
  if (int32_t refused = begin(false)) return refused;
  uint16_t id;
  {
    MutexLock state(state_lock_);
    id = stream_id_;
  }
  // The stream stops here even when the device cannot be told.
  const bool queued = id == 0 || send_stream_control(id, 0) == 0;
  MutexLock state(state_lock_);
  stream_id_ = 0;
  result_ = queued ? LINK_OK : LINK_ERR_FAILED;
  return result_;
}

int32_t Core::run_file_load(const char* name, link_load_fn sink, void* user) {
  if (int32_t refused = begin(true)) return refused;
  const uint16_t id = begin_file(kModeLoad, sink, user);
  if (send_file_open(id, name, kModeLoad) != 0) return abandon(&Core::file_id_);
  return wait_for_answer(&Core::file_id_, LINK_LOAD_TIMEOUT_MS);
}

int32_t Core::run_file_store(const char* name, link_store_fn source, void* user) {
  if (int32_t refused = begin(true)) return refused;
  const uint32_t mode = source ? kModeSave : kModeDelete;
  const uint16_t id = begin_file(mode, nullptr, user);
  if (send_file_open(id, name, mode) != 0) return abandon(&Core::file_id_);
  if (source && send_file_contents(id, source, user) != 0) return abandon(&Core::file_id_);
  return wait_for_answer(&Core::file_id_, LINK_STORE_TIMEOUT_MS);
}

int32_t Core::run_query(const char* text, char* reply, int32_t capacity) {
  if (int32_t refused = begin(false)) return refused;
  uint16_t id;
  {
    MutexLock state(state_lock_);
    id = query_id_ = take_id();
    reply_ = reply;
    reply_capacity_ = capacity;
  }
  if (text == nullptr) text = "";
  MessageBuilder message(out_frame_, id, kDC, 4);
  message.append_block(0, text, std::strlen(text), BlockKind::Text);
  if (send_built(message.finish()) != 0) return abandon(&Core::query_id_);
  return wait_for_answer(&Core::query_id_, LINK_QUERY_TIMEOUT_MS);
}

void Core::handle_query_answer(const LinkHeader& header, std::span<const uint8_t> payload) {
  if (header.code == kNO) {
    complete(&Core::query_id_, LINK_ERR_REFUSED);
    return;
  }
  if (reply_ != nullptr && reply_capacity_ > 0) {
    std::size_t length = 0;
    if (header.fixed_size >= 4) {
      if (auto text = ref_block(payload, 0, BlockKind::Text)) {
        const auto* chars = reinterpret_cast<const char*>(text->data());
        length =
            std::min(strnlen(chars, text->size()), static_cast<std::size_t>(reply_capacity_ - 1));
        std::memcpy(reply_, chars, length);
      }
    }
    reply_[length] = '\0';
  }
  reply_ = nullptr;
  complete(&Core::query_id_, LINK_OK);
}

// Ends a file load as failed; its later blocks and result are ignored.
void Core::fail_load() {
  file_total_ = 0;
  complete(&Core::file_id_, LINK_ERR_FAILED);
}

void Core::handle_file_answer(const LinkHeader& header, std::span<const uint8_t> payload) {
  switch (header.code) {
    case kFD: {
      if (file_mode_ != kModeLoad || header.fixed_size < 8) return;
      const auto block = ref_block(payload, 4, BlockKind::Data);
      // A block that claims bytes it does not carry would leave a hole in the
      // file: the load fails rather than deliver a file with a gap.
      if (!block && load_u16(payload.data() + 6) != 0) {
        fail_load();
        return;
      }
      const std::span<const uint8_t> bytes = block.value_or(payload.first(0));
      if (load_fn_ != nullptr && load_fn_(session_, file_user_, file_total_, bytes.data(),
                                          static_cast<int32_t>(bytes.size())) < 0) {
        fail_load();
        return;
      }
      file_total_ += static_cast<uint32_t>(bytes.size());
      return;
    }
    case kFR:
      if (header.fixed_size < 8) return;
      file_total_ = 0;
      complete(&Core::file_id_, static_cast<int32_t>(load_u32(payload.data() + 4)));
      return;
    case kNO:
      complete(&Core::file_id_, LINK_ERR_REFUSED);
      return;
    default:
      return;
  }
}

}  // namespace tarvo::link::core
