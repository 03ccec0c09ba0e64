// The link's message format, shared by the client and the device simulator:
// pure, bounds-checked encoding and decoding over byte spans, no sockets.
// All multi-byte numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/byte_order.h"

namespace tarvo::link::wire {

inline constexpr std::size_t kHeaderSize = 8;
// Largest message accepted on a TCP connection.
inline constexpr std::size_t kMaxReceived = 4096;
// Largest message the client builds: header plus 1016 payload bytes.
inline constexpr std::size_t kMaxBuilt = 1024;
inline constexpr std::size_t kMaxBuiltPayload = kMaxBuilt - kHeaderSize;

constexpr uint16_t make_code(char first, char second) {
  return static_cast<uint16_t>(static_cast<uint8_t>(first) | static_cast<uint8_t>(second) << 8);
}

// Message kinds, as 16-bit numbers: the first character plus 256 times the second.
enum Code : uint16_t {
  kSC = make_code('S', 'C'),
  kFO = make_code('F', 'O'),
  kFD = make_code('F', 'D'),
  kDC = make_code('D', 'C'),
  kDT = make_code('D', 'T'),
  kNO = make_code('N', 'O'),
  kFR = make_code('F', 'R'),
  kI2 = make_code('I', '2'),
  kI3 = make_code('I', '3'),
  kI4 = make_code('I', '4'),
  kST = make_code('S', 'T'),
};

// File modes of FO: four ASCII characters in reading order.
inline constexpr uint32_t kModeLoad = 0x44414F4C;    // "LOAD"
inline constexpr uint32_t kModeSave = 0x45564153;    // "SAVE"
inline constexpr uint32_t kModeDelete = 0x544C4544;  // "DELT"

struct LinkHeader {
  uint16_t length;      // whole message, header included
  uint16_t id;          // request id
  uint16_t code;        // message kind
  uint16_t fixed_size;  // size of the payload's fixed part
};

struct LinkRef {
  uint16_t offset;  // from the first byte of this reference to the block
  uint16_t size;    // bytes of the block; for text, with its terminating zero
};

// The link's numbers through the shared little-endian helpers.
inline uint16_t load_u16(const uint8_t* p) { return tarvo::codec::load_le<uint16_t>(p); }
inline uint32_t load_u32(const uint8_t* p) { return tarvo::codec::load_le<uint32_t>(p); }
inline uint64_t load_u64(const uint8_t* p) { return tarvo::codec::load_le<uint64_t>(p); }
inline void store_u16(uint8_t* p, uint16_t v) { tarvo::codec::store_le(p, v); }
inline void store_u32(uint8_t* p, uint32_t v) { tarvo::codec::store_le(p, v); }
inline void store_u64(uint8_t* p, uint64_t v) { tarvo::codec::store_le(p, v); }

// Reads the header at the front of bytes; nullopt when fewer than 8 bytes.
std::optional<LinkHeader> read_header(std::span<const uint8_t> bytes);

enum class BlockKind { Text, Data };

// The block that the LinkRef at payload offset ref_pos points at, when that
// reference is valid (offset >= 4, size != 0, inside the payload, a text
// block ends in a zero byte); nullopt otherwise, also when ref_pos + 4 lies
// beyond the payload.
std::optional<std::span<const uint8_t>> ref_block(std::span<const uint8_t> payload,
                                                  std::size_t ref_pos, BlockKind kind);

// Builds one message in a caller's frame buffer. The fixed part is zeroed and
// every block is padded with zeros to a multiple of 4. payload_limit is the
// most payload the message may carry (1016 for what the client sends).
class MessageBuilder {
 public:
  MessageBuilder(std::span<uint8_t> frame, uint16_t id, uint16_t code, uint16_t fixed_size,
                 std::size_t payload_limit = kMaxBuiltPayload);

  void put_u32(std::size_t payload_pos, uint32_t value);
  void put_u64(std::size_t payload_pos, uint64_t value);
  // Appends a block behind what is used and fills the LinkRef at ref_pos;
  // a block that does not fit is left out and the reference stays {0, 0}.
  bool append_block(std::size_t ref_pos, const void* bytes, std::size_t count, BlockKind kind);
  // Writes the header; returns the message length (8 + payload used).
  std::size_t finish();
  std::size_t used() const { return used_; }

 private:
  std::span<uint8_t> frame_;
  uint16_t id_;
  uint16_t code_;
  uint16_t fixed_size_;
  std::size_t payload_limit_;
  std::size_t used_;
};

// Receives every complete message of a TCP connection, in order of arrival.
class FrameSink {
 public:
  // header and payload are valid only during the call.
  virtual void on_message(const LinkHeader& header, std::span<const uint8_t> payload) = 0;
  // A length below 8 or above 4096 was found; the assembler started afresh.
  virtual void on_framing_error() = 0;

 protected:
  ~FrameSink() = default;
};

// Cuts one TCP byte stream into messages. A message that lies whole in one
// receive is handed over in place, inside the bytes fed; only one split
// across receives is gathered in the 4096-byte buffer of the assembler
// (fill() of its bytes held so far) and handed over from there.
class FrameAssembler {
 public:
  explicit FrameAssembler(FrameSink* owner = nullptr) : owner_(owner) {}
  void set_owner(FrameSink* owner) { owner_ = owner; }
  void feed(std::span<const uint8_t> bytes);
  void reset() { fill_ = 0; }
  int32_t fill() const { return fill_; }

 private:
  void hand_over(const uint8_t* message, std::size_t length);
  bool fail();
  bool complete_held(std::span<const uint8_t>& bytes);

  FrameSink* owner_;
  int32_t fill_ = 0;
  alignas(8) uint8_t buffer_[kMaxReceived];
};

// A datagram is one message from its first byte: at least 8 bytes, and a
// length of at least 8 and at most the bytes received. Returns the message's
// header and payload, or nullopt when the datagram is to be dropped.
struct Message {
  LinkHeader header;
  std::span<const uint8_t> payload;
};
std::optional<Message> datagram_message(std::span<const uint8_t> bytes);

}  // namespace tarvo::link::wire
