// The link's message format: headers and block references read with bounds
// checks, the message builder, the frame assembler of a TCP connection
// (whole messages handed over where they lie, only a split one gathered)
// and the datagram rule.
#include "link/wire.h"

#include <algorithm>
#include <cstring>

namespace tarvo::link::wire {

namespace {

constexpr std::size_t kRefSize = 4;

constexpr std::size_t round_up4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

LinkHeader header_at(const uint8_t* p) {
  return LinkHeader{load_u16(p), load_u16(p + 2), load_u16(p + 4), load_u16(p + 6)};
}

}  // namespace

std::optional<LinkHeader> read_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  return header_at(bytes.data());
}

std::optional<std::span<const uint8_t>> ref_block(std::span<const uint8_t> payload,
                                                  std::size_t ref_pos, BlockKind kind) {
  // Comparing ref_pos first keeps the subtraction from wrapping.
  if (ref_pos > payload.size() || payload.size() - ref_pos < kRefSize) return std::nullopt;
  const std::size_t offset = load_u16(payload.data() + ref_pos);
  const std::size_t size = load_u16(payload.data() + ref_pos + 2);
  // A block never overlaps its own reference, and an empty block is no block.
  if (offset < kRefSize || size == 0) return std::nullopt;
  // With ref_pos 4, offset 4 and size 10 the block is payload bytes 8 to 17, so the payload must
  // hold at least 18.
  const std::size_t start = ref_pos + offset;
  if (start + size > payload.size()) return std::nullopt;
  auto block = payload.subspan(start, size);
  // The size of a text block counts its terminating zero, and the returned span includes it.
  if (kind == BlockKind::Text && block.back() != 0) return std::nullopt;
  return block;
}

MessageBuilder::MessageBuilder(std::span<uint8_t> frame, uint16_t id, uint16_t code,
                               uint16_t fixed_size, std::size_t payload_limit)
    : frame_(frame), id_(id), code_(code), fixed_size_(fixed_size) {
  // The length field is 16 bits wide, and the frame bounds what can be written.
  const std::size_t room = frame.size() > kHeaderSize ? frame.size() - kHeaderSize : 0;
  payload_limit_ = std::min({payload_limit, room, std::size_t{0xFFFF} - kHeaderSize});
  const std::size_t fixed = std::min<std::size_t>(fixed_size, payload_limit_);
  std::memset(frame_.data() + kHeaderSize, 0, fixed);
  used_ = fixed;
}

void MessageBuilder::put_u32(std::size_t payload_pos, uint32_t value) {
  if (payload_pos + 4 <= used_) store_u32(frame_.data() + kHeaderSize + payload_pos, value);
}

void MessageBuilder::put_u64(std::size_t payload_pos, uint64_t value) {
  if (payload_pos + 8 <= used_) store_u64(frame_.data() + kHeaderSize + payload_pos, value);
}

bool MessageBuilder::append_block(std::size_t ref_pos, const void* bytes, std::size_t count,
                                  BlockKind kind) {
  // The reference must lie in the fixed part. A refused block leaves the frame as it was, since
  // both checks come before the first write.
  if (ref_pos + kRefSize > fixed_size_ || ref_pos + kRefSize > used_) return false;
  const std::size_t size = count + (kind == BlockKind::Text ? 1 : 0);
  const std::size_t occupied = round_up4(size);
  if (used_ + occupied > payload_limit_) return false;
  uint8_t* payload = frame_.data() + kHeaderSize;
  store_u16(payload + ref_pos, static_cast<uint16_t>(used_ - ref_pos));
  store_u16(payload + ref_pos + 2, static_cast<uint16_t>(size));
  if (count > 0) std::memcpy(payload + used_, bytes, count);
  // Clears the padding and, for text, supplies the terminating zero: "abcd" has size 5 and
  // occupies 8 bytes, of which the last 4 are cleared here.
  std::memset(payload + used_ + count, 0, occupied - count);
  used_ += occupied;
  return true;
}

std::size_t MessageBuilder::finish() {
  const std::size_t length = kHeaderSize + used_;
  uint8_t* p = frame_.data();
  store_u16(p, static_cast<uint16_t>(length));
  store_u16(p + 2, id_);
  store_u16(p + 4, code_);
  store_u16(p + 6, fixed_size_);
  return length;
}

namespace {

bool length_allowed(std::size_t length) { return length >= kHeaderSize && length <= kMaxReceived; }

}  // namespace

void FrameAssembler::hand_over(const uint8_t* message, std::size_t length) {
  if (owner_) owner_->on_message(header_at(message), {message + kHeaderSize, length - kHeaderSize});
}

bool FrameAssembler::fail() {
  // No search for the next boundary: start afresh with the next receive.
  fill_ = 0;
  if (owner_) owner_->on_framing_error();
  return false;
}

// Completes the message that an earlier receive began, from the front of
// bytes (the consumed part is cut off); false on a framing error.
bool FrameAssembler::complete_held(std::span<const uint8_t>& bytes) {
  std::size_t held = static_cast<std::size_t>(fill_);
  const auto gather = [&](std::size_t want) {
    const std::size_t take = std::min(want - held, bytes.size());
    std::memcpy(buffer_ + held, bytes.data(), take);
    bytes = bytes.subspan(take);
    held += take;
    fill_ = static_cast<int32_t>(held);
    return held == want;
  };
  if (held < kHeaderSize && !gather(kHeaderSize)) return true;
  const std::size_t length = load_u16(buffer_);
  if (!length_allowed(length)) return fail();
  if (!gather(length)) return true;
  fill_ = 0;
  hand_over(buffer_, length);
  return true;
}

void FrameAssembler::feed(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // A message begun by an earlier receive comes first; a framing error in
  // it ends this receive, and so do bytes that run out before it is whole.
  if (fill_ > 0 && !complete_held(bytes)) return;
  if (fill_ > 0) return;
  // Every whole message is handed over where it lies in the received bytes.
  const uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  while (left >= kHeaderSize) {
    const std::size_t length = load_u16(at);
    if (!length_allowed(length)) {
      fail();
      return;
    }
    if (left < length) break;
    hand_over(at, length);
    at += length;
    left -= length;
  }
  // The start of a message that a later receive completes (under 4096 bytes).
  if (left > 0) std::memcpy(buffer_, at, left);
  fill_ = static_cast<int32_t>(left);
}

std::optional<Message> datagram_message(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  const LinkHeader header = header_at(bytes.data());
  // Bytes after the stated length are ignored; a length beyond what was received is refused.
  if (header.length < kHeaderSize || header.length > bytes.size()) return std::nullopt;
  return Message{header, bytes.subspan(kHeaderSize, header.length - kHeaderSize)};
}

}  // namespace tarvo::link::wire
