// The data server's frame parser over a byte stream, cut into frames as the
// server does: each frame's size from its length field, then the whole frame
// parsed. Checks: a frame that parses is built again, byte for byte, by the
// writer (also with its float array sent from outside the buffer), and its
// views lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bridge/dispatch_protocol.h"
#include "require.h"

using tarvo::bridge::dispatch_call_signature;
using tarvo::bridge::DISPATCH_FRAME_OK;
using tarvo::bridge::dispatch_frame_size;
using tarvo::bridge::dispatch_frame_status_text;
using tarvo::bridge::dispatch_matches;
using tarvo::bridge::dispatch_parse;
using tarvo::bridge::dispatch_text_valid;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchType;
using tarvo::bridge::DispatchValue;
using tarvo::bridge::DispatchWriter;
using tarvo::bridge::kMaxValues;

namespace {

bool inside(std::span<const uint8_t> frame, const void* p, std::size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return n == 0 || (b >= frame.data() && b + n <= frame.data() + frame.size());
}

// Writes frame's values again; the last value goes after the buffer when
// external and it is a float array.
std::vector<uint8_t> rebuild(const DispatchFrame& frame, bool external) {
  DispatchWriter writer;
  writer.begin(frame.kind, frame.dispatchId, frame.sequence);
  std::vector<float> after;
  for (uint16_t i = 0; i < frame.count; ++i) {
    const DispatchValue& v = frame.values[i];
    switch (v.type) {
      case DispatchType::Long:
        writer.add_long(v.l);
        break;
      case DispatchType::Double:
        writer.add_double(v.d);
        break;
      case DispatchType::Float:
        writer.add_float(v.f);
        break;
      case DispatchType::Text:
        writer.add_text(v.text);
        break;
      case DispatchType::FloatArray: {
        std::vector<float> floats(v.float_count());
        v.copy_floats(floats.data());
        if (external && i + 1 == frame.count) {
          writer.add_float_array_external(floats.size());
          after = std::move(floats);
        } else {
          writer.add_float_array(floats.data(), floats.size());
        }
        break;
      }
    }
  }
  const auto head = writer.finish();
  std::vector<uint8_t> bytes(head.begin(), head.end());
  const auto* tail = reinterpret_cast<const uint8_t*>(after.data());
  bytes.insert(bytes.end(), tail, tail + after.size() * sizeof(float));
  return bytes;
}

void check_frame(std::span<const uint8_t> bytes, const DispatchFrame& frame) {
  require(frame.count <= kMaxValues, "value count");
  for (uint16_t i = 0; i < frame.count; ++i) {
    const DispatchValue& v = frame.values[i];
    require(inside(bytes, v.text.data(), v.text.size()) &&
                inside(bytes, v.floats.data(), v.floats.size()),
            "value outside its frame");
    if (v.type == DispatchType::Text)
      require(dispatch_text_valid(v.text), "text accepted that is not valid");
  }
  if (const char* signature = dispatch_call_signature(frame.dispatchId))
    dispatch_matches(frame, signature);
  for (bool external : {false, true}) {
    const auto again = rebuild(frame, external);
    require(
        again.size() == bytes.size() && std::memcmp(again.data(), bytes.data(), bytes.size()) == 0,
        "frame not rebuilt byte for byte");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    std::size_t frame_size = 0;
    const int32_t sized = dispatch_frame_size(rest, &frame_size);
    DispatchFrame frame;
    if (sized != DISPATCH_FRAME_OK || frame_size > rest.size()) {
      // What the server would wait on or refuse: the parser must agree.
      const int32_t parsed = dispatch_parse(rest, &frame);
      require(parsed != DISPATCH_FRAME_OK, "an incomplete or refused frame parsed");
      require(dispatch_frame_status_text(parsed) != nullptr, "status without a text");
      break;
    }
    const auto bytes = rest.first(frame_size);
    const int32_t parsed = dispatch_parse(bytes, &frame);
    require(dispatch_frame_status_text(parsed) != nullptr, "status without a text");
    if (parsed == DISPATCH_FRAME_OK) check_frame(bytes, frame);
    rest = rest.subspan(frame_size);
  }
  return 0;
}
