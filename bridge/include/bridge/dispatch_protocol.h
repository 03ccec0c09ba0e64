// The dispatch protocol between the data-server control and a data server:
// pure encoding and bounds-checked decoding of frames over bytes, with no
// socket in sight. docs/dataserver-protocol.md describes the same format.
//
// Every frame, in either direction (all numbers little-endian):
//   u32 body length   bytes after this field, kFrameHeaderBody .. kMaxFrameBody
//   u8  kind          1 call, 2 result
//   u8  version       1
//   u16 value count   call: its arguments (0 .. kMaxValues); result: 1
//   i32 dispatch id
//   u32 sequence      chosen by the caller, echoed by the result
//   values, each one type tag (u8) followed by its payload:
//     1 long         i32
//     2 double       f64
//     3 float        f32
//     4 text         u32 byte count (<= kMaxTextBytes), UTF-8 bytes, no NUL
//     5 float array  u32 value count (<= kMaxFloatArray), f32 values
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvo::bridge {

// The calls: name, dispatch id, argument signature (one letter per argument:
// l long, d double, f float, t text, a float array) and result type.
#define DISPATCH_CALL_MAP(X)              \
  X(PutData, 36, "ldla", 'l')             \
  X(ReleaseChannels, 37, "", 'l')         \
  X(AllocateChannels, 39, "l", 'l')       \
  X(SetChannelParams, 42, "lttffff", 'l') \
  X(CheckServer, 55, "", 'l')             \
  X(GetServerTime, 82, "", 'd')           \
  X(SetChannelDevice, 84, "lt", 'l')      \
  X(SetChannelState, 105, "ll", 'l')      \
  X(SetChannelId, 114, "lt", 'l')         \
  X(GetCapabilities, 120, "", 'l')

// What a server answers GetCapabilities with, bits that it sets for the
// rules it keeps. A server that does not know the call answers its error
// for an unknown call (negative): no bit.
enum DispatchCapability : int32_t {
  // After a refused PutData, each following PutData with the same time and a
  // higher channel, with no other call between, is answered with the same
  // result and not recorded: a block's calls may be sent ahead.
  kCapabilityRefusalEndsBlock = 1,
};

enum DispatchId : int32_t {
#define DISPATCH_ID_ENUM(name, id, args, result) kDispatch##name = id,
  DISPATCH_CALL_MAP(DISPATCH_ID_ENUM)
#undef DISPATCH_ID_ENUM
};

// What a data server answers besides success (0). Negative, so that every
// caller that only tells success from failure by sign reads them right.
#define DATASERVER_RESULT_MAP(X)                                 \
  X(DATASERVER_OK, 0, "success")                                 \
  X(DATASERVER_ERR_CHANNEL, -1, "channel not allocated")         \
  X(DATASERVER_ERR_RANGE, -2, "number of channels out of range") \
  X(DATASERVER_ERR_ARGS, -3, "arguments do not match the call")  \
  X(DATASERVER_ERR_UNKNOWN, -4, "no call with this dispatch id") \
  X(DATASERVER_ERR_RECORDING, -5, "the recording failed")

enum DataServerResult : int32_t {
#define DATASERVER_RESULT_ENUM(name, value, text) name = value,
  DATASERVER_RESULT_MAP(DATASERVER_RESULT_ENUM)
#undef DATASERVER_RESULT_ENUM
};

// Why a frame was refused (DISPATCH_FRAME_OK when it was not).
#define DISPATCH_FRAME_MAP(X)                                              \
  X(DISPATCH_FRAME_OK, 0, "well-formed frame")                             \
  X(DISPATCH_FRAME_SHORT, -1, "fewer bytes than the frame needs")          \
  X(DISPATCH_FRAME_BAD_LENGTH, -2, "body length out of range")             \
  X(DISPATCH_FRAME_BAD_KIND, -3, "unknown frame kind")                     \
  X(DISPATCH_FRAME_BAD_VERSION, -4, "unknown protocol version")            \
  X(DISPATCH_FRAME_TOO_MANY_VALUES, -5, "too many values")                 \
  X(DISPATCH_FRAME_BAD_TYPE, -6, "unknown value type")                     \
  X(DISPATCH_FRAME_OVERRUN, -7, "value runs past the end of the frame")    \
  X(DISPATCH_FRAME_TEXT_TOO_LONG, -8, "text longer than allowed")          \
  X(DISPATCH_FRAME_BAD_TEXT, -9, "text is not UTF-8 or holds NUL")         \
  X(DISPATCH_FRAME_ARRAY_TOO_LONG, -10, "float array longer than allowed") \
  X(DISPATCH_FRAME_TRAILING, -11, "bytes left after the last value")       \
  X(DISPATCH_FRAME_BAD_RESULT, -12, "result frame without exactly one value")

enum DispatchFrameStatus : int32_t {
#define DISPATCH_FRAME_ENUM(name, value, text) name = value,
  DISPATCH_FRAME_MAP(DISPATCH_FRAME_ENUM)
#undef DISPATCH_FRAME_ENUM
};

// Name and description of a call, a server result or a frame status; nullptr
// for a value that is none of them.
const char* dispatch_call_name(int32_t dispatchId);
// The argument signature of a call, nullptr for an unknown dispatch id.
const char* dispatch_call_signature(int32_t dispatchId);
const char* dataserver_result_text(int32_t result);
const char* dispatch_frame_status_text(int32_t status);

inline constexpr uint8_t kDispatchVersion = 1;
// Bytes of the length field, and of the fixed part of the body after it.
inline constexpr size_t kFrameLengthBytes = 4;
inline constexpr size_t kFrameHeaderBody = 12;
inline constexpr size_t kMaxValues = 16;
inline constexpr size_t kMaxTextBytes = 65536;
// 4 Mi floats (16 MiB): four times the largest block the pump hands over.
inline constexpr size_t kMaxFloatArray = size_t{4} << 20;
// Room for the largest array and every other value at its largest.
inline constexpr size_t kMaxFrameBody =
    kFrameHeaderBody + 5 + kMaxFloatArray * 4 + (kMaxValues - 1) * (5 + kMaxTextBytes);

enum class DispatchKind : uint8_t { Call = 1, Result = 2 };
enum class DispatchType : uint8_t { Long = 1, Double = 2, Float = 3, Text = 4, FloatArray = 5 };

// One decoded value. text and floats point into the parsed bytes.
struct DispatchValue {
  DispatchType type = DispatchType::Long;
  int32_t l = 0;
  double d = 0;
  float f = 0;
  std::string_view text;
  std::span<const uint8_t> floats;  // little-endian f32 values, size a multiple of 4

  size_t float_count() const { return floats.size() / 4; }
  // Copies the float array out in host order; out has room for float_count().
  void copy_floats(float* out) const;
};

struct DispatchFrame {
  DispatchKind kind = DispatchKind::Call;
  int32_t dispatchId = 0;
  uint32_t sequence = 0;
  uint16_t count = 0;
  std::array<DispatchValue, kMaxValues> values{};
};

// Looks at the start of a byte stream. DISPATCH_FRAME_OK with *frameSize the
// size of the whole first frame (length field included) once its length field
// is there and in range; DISPATCH_FRAME_SHORT when fewer than four bytes;
// DISPATCH_FRAME_BAD_LENGTH when the length is out of range.
int32_t dispatch_frame_size(std::span<const uint8_t> bytes, size_t* frameSize);

// Decodes exactly one whole frame (length field included). On success *out
// holds it; its views point into bytes. Never reads outside bytes.
int32_t dispatch_parse(std::span<const uint8_t> bytes, DispatchFrame* out);

// True when the frame's values have the types of signature, in order.
bool dispatch_matches(const DispatchFrame& frame, std::string_view signature);

// Builds one frame into a reusable buffer. The last value may be a float array
// whose values are sent from the caller's memory after the buffer (writev):
// add_float_array_external counts them into the length without copying.
class DispatchWriter {
 public:
  void begin(DispatchKind kind, int32_t dispatchId, uint32_t sequence);
  void add_long(int32_t v);
  void add_double(double v);
  void add_float(float v);
  // Caller checks the size (kMaxTextBytes) and content first.
  void add_text(std::string_view v);
  void add_float_array(const float* v, size_t count);
  // The values of count floats follow the buffer; nothing may be added after.
  void add_float_array_external(size_t count);
  // Writes the length and value count; returns the bytes of the buffer (the
  // external floats, if any, come after them on the wire).
  std::span<const uint8_t> finish();

 private:
  void put(const void* p, size_t n);
  std::vector<uint8_t> buffer_;
  size_t externalBytes_ = 0;
  uint16_t count_ = 0;
};

// Whether bytes are well-formed UTF-8 without NUL (what texts must be).
bool dispatch_text_valid(std::string_view text);

}  // namespace tarvo::bridge
