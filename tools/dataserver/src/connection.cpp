// A connection's thread: waits for input (or for room to send the answers
// it holds), reads up to a batch, answers every whole frame, sends.
#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <utility>

using tarvo::bridge::DISPATCH_FRAME_BAD_KIND;
using tarvo::bridge::DISPATCH_FRAME_OK;
using tarvo::bridge::DISPATCH_FRAME_SHORT;
using tarvo::bridge::dispatch_frame_size;
using tarvo::bridge::dispatch_frame_status_text;
using tarvo::bridge::dispatch_parse;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchKind;
using tarvo::bridge::kFrameLengthBytes;
using tarvo::bridge::kMaxFrameBody;

namespace tarvo::dataserver {
namespace {

// Room an input buffer gains at least when it grows, in bytes: one read of
// a small call, or the next step towards a large frame's size.
constexpr size_t kReadRoom = 64 * 1024;
// What a connection's buffer starts with on its first input: room for every
// call of a registration.
constexpr size_t kFirstRoom = 4 * 1024;
// The largest frame there can be, its length field included.
constexpr size_t kMaxFrameBytes = kFrameLengthBytes + kMaxFrameBody;
// An idle connection keeps a buffer of up to this many bytes; a larger one
// goes back after a second without input.
constexpr size_t kIdleBufferBytes = 64 * 1024;
// Most bytes of input a connection's thread reads before it answers what it
// has read: a client with many calls in flight hears back while it sends.
constexpr size_t kReadBatchBytes = size_t{1} << 20;
// A buffer that holds several small frames at once grows to this many bytes
// even when each frame is smaller: one read then takes many calls.
constexpr size_t kBatchRoom = 256 * 1024;
// The thread wakes at least this often, for its handler's own work.
constexpr auto kWake = std::chrono::seconds(1);

}  // namespace

Connection::Connection(int fd, unsigned long long id, Shared& shared)
    : fd_(fd), id_(id), shared_(shared) {
  const auto now = Clock::now();
  lastInput_ = now.time_since_epoch().count();
  lastCall_ = lastInput_.load();
  lastRead_ = now;
}

Connection::~Connection() { join(); }

Activity Connection::activity() const {
  return {busy_.load(), lastInput_.load(), lastCall_.load(), answered_.load()};
}

void Connection::close() {
  platform::close_fd(fd_);
  fd_ = -1;
}

Connection::End Connection::serve(const CallHandler& calls) {
  End end;
  try {
    while (step(calls, &end)) {
    }
  } catch (const std::bad_alloc&) {
    // What this client asked for does not fit: it goes, the rest stay.
    end.why = "out of memory for what it sent";
    end.announced = false;
  }
  return end;
}

int Connection::wait(platform::Watch* client) {
  auto now = Clock::now();
  Clock::time_point wakeAt = now + kWake;
  if (inFrame_)
    wakeAt =
        std::min(wakeAt, frameStarted_ + std::chrono::milliseconds(shared_.limits.frameTimeoutMs));
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now);
  platform::Watch watches[2];
  watches[0].fd = fd_;
  watches[0].input = out_.empty();
  watches[0].output = !out_.empty();
  watches[1].fd = shared_.stop.fd();
  watches[1].input = true;
  int n =
      platform::wait_for(watches, timeout.count() > 0 ? static_cast<int>(timeout.count()) + 1 : 0);
  *client = watches[0];
  return n;
}

bool Connection::step(const CallHandler& calls, End* end) {
  platform::Watch ev;
  if (wait(&ev) < 0) {
    end->why = "poll failed";
    return false;
  }
  if (shared_.stop.raised()) {
    end->why = "the server stops";
    return false;
  }
  if (ev.writable) {
    // The answers went out: the frames read behind them are answered, and
    // what came meanwhile is read.
    if (!send_pending()) {
      end->why = "the connection failed";
      return false;
    }
    if (out_.empty() && !read_and_answer(calls, &end->why)) {
      end->announced = end->why == nullptr;
      return false;
    }
  } else if (ev.readable || ev.hungUp) {
    if (!read_and_answer(calls, &end->why)) {
      end->announced = end->why == nullptr;
      return false;
    }
  }
  auto now = Clock::now();
  if (inFrame_ && now - frameStarted_ > std::chrono::milliseconds(shared_.limits.frameTimeoutMs)) {
    end->why = "a frame stayed unfinished too long";
    return false;
  }
  // A buffer that grew for large frames goes back once its client has sent
  // nothing for a second.
  if (now - lastRead_ >= kWake && have_ == 0 && capacity_ > kIdleBufferBytes) release_buffer();
  busy_.store(inFrame_ || !out_.empty());
  calls.after_wake(now);
  return true;
}

bool Connection::make_room(const char** why) {
  if (have_ < capacity_) return true;
  // The buffer doubles, gaining at least kReadRoom, but only as bytes
  // arrive: past the frame under way (or kBatchRoom of small frames) a
  // length field alone is not an order for memory.
  size_t want = capacity_ == 0 ? kFirstRoom : std::max(capacity_ * 2, have_ + kReadRoom);
  size_t frame = 0;
  if (dispatch_frame_size({in_.get(), have_}, &frame) == DISPATCH_FRAME_OK && frame > have_)
    want = std::min(want, std::max(frame, std::min(want, kBatchRoom)));
  want = std::min(want, kMaxFrameBytes + kReadRoom);
  if (want <= have_) {
    *why = "its buffer is full";
    return false;
  }
  size_t more = want - capacity_;
  std::atomic<size_t>& buffered = shared_.counters.bufferedBytes;
  size_t before = buffered.fetch_add(more);
  if (before + more > shared_.limits.maxBufferedBytes) {
    buffered.fetch_sub(more);
    *why = "the server's memory for unfinished frames is used up";
    return false;
  }
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[want]);
  if (!bigger) {
    buffered.fetch_sub(more);
    *why = "out of memory for its frame";
    return false;
  }
  if (have_) std::memcpy(bigger.get(), in_.get(), have_);
  in_ = std::move(bigger);
  capacity_ = want;
  return true;
}

void Connection::release_buffer() {
  shared_.counters.bufferedBytes.fetch_sub(capacity_);
  in_.reset();
  capacity_ = 0;
}

bool Connection::read_and_answer(const CallHandler& calls, const char** why) {
  // Everything the client has sent ahead is read and answered, up to a
  // batch; the answers go out together, with one send.
  size_t read = 0;
  for (;;) {
    if (!process(calls)) return false;
    if (out_.size() >= kReadBatchBytes) {
      // A batch of answers is waiting: out with them before reading on.
      if (!send_pending()) break;
      if (!out_.empty()) return true;
      continue;
    }
    if (read >= kReadBatchBytes) break;
    if (!make_room(why)) return false;
    long n = platform::receive_bytes(fd_, in_.get() + have_, capacity_ - have_);
    if (n == 0) {
      shared_.log.say("client %llu left", id_);
      return false;
    }
    if (n < 0) {
      if (n == -EAGAIN || n == -EWOULDBLOCK) break;
      shared_.log.say("client %llu: %s", id_, std::strerror(static_cast<int>(-n)));
      return false;
    }
    have_ += static_cast<size_t>(n);
    read += static_cast<size_t>(n);
    lastRead_ = Clock::now();
    lastInput_.store(lastRead_.time_since_epoch().count());
  }
  if (!send_pending()) {
    *why = "the connection failed";
    return false;
  }
  return true;
}

bool Connection::process(const CallHandler& calls) {
  size_t pos = 0;
  bool ok = true;
  uint64_t answered = 0;
  // Answers wait in out_ while the client does not take them; past a batch
  // of them the frames behind wait in the buffer.
  while (out_.size() < kReadBatchBytes) {
    DispatchFrame frame;
    size_t size = 0;
    const int32_t rc = next_frame(pos, &frame, &size);
    if (rc == DISPATCH_FRAME_SHORT) break;
    if (rc != DISPATCH_FRAME_OK) {
      shared_.log.say("client %llu sent a bad frame (%s); closing its connection", id_,
                      dispatch_frame_status_text(rc));
      ++shared_.counters.badFrames;
      ok = false;
      break;
    }
    answer(calls, frame);
    ++answered;
    pos += size;
  }
  shared_.counters.calls.fetch_add(answered);
  if (answered > 0) {
    lastCall_.store(Clock::now().time_since_epoch().count());
    answered_.store(true);
  }
  consume(pos);
  return ok;
}

int32_t Connection::next_frame(size_t pos, DispatchFrame* frame, size_t* size) const {
  std::span<const uint8_t> rest(in_.get() + pos, have_ - pos);
  int32_t rc = dispatch_frame_size(rest, size);
  if (rc != DISPATCH_FRAME_OK) return rc;
  if (rest.size() < *size) return DISPATCH_FRAME_SHORT;
  rc = dispatch_parse(rest.first(*size), frame);
  if (rc == DISPATCH_FRAME_OK && frame->kind != DispatchKind::Call) rc = DISPATCH_FRAME_BAD_KIND;
  return rc;
}

void Connection::consume(size_t pos) {
  if (pos > 0) {
    std::memmove(in_.get(), in_.get() + pos, have_ - pos);
    have_ -= pos;
  }
  // The time a frame may take counts from its first byte.
  if (have_ > 0 && (!inFrame_ || pos > 0)) frameStarted_ = Clock::now();
  inFrame_ = have_ > 0;
}

void Connection::answer(const CallHandler& calls, const DispatchFrame& frame) {
  answer_.begin(DispatchKind::Result, frame.dispatchId, frame.sequence);
  calls.answer(frame, answer_);
  std::span<const uint8_t> bytes = answer_.finish();
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

bool Connection::send_pending() {
  while (outSent_ < out_.size()) {
    long n = platform::send_bytes(fd_, out_.data() + outSent_, out_.size() - outSent_);
    if (n < 0) return n == -EAGAIN || n == -EWOULDBLOCK;
    outSent_ += static_cast<size_t>(n);
  }
  out_.clear();
  outSent_ = 0;
  return true;
}

}  // namespace tarvo::dataserver
