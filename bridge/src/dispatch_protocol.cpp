// Dispatch frames encoded and decoded over bytes: numbers through the shared
// little-endian helpers, texts checked by the shared UTF-8 codec.
#include "bridge/dispatch_protocol.h"

#include <bit>
#include <cstring>

#include "codec/byte_order.h"
#include "codec/utf8.h"

namespace tarvo::bridge {

namespace {

// The wire holds floats little-endian, so on such a host an array's bytes in memory are already
// its wire form and can be copied whole; other hosts convert value by value.
constexpr bool kHostLittle = std::endian::native == std::endian::little;

// Reads values off a body, never past its end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : p_(bytes.data()), left_(bytes.size()) {}
  size_t left() const { return left_; }
  bool take(size_t n, const uint8_t** out) {
    if (n > left_) return false;
    *out = p_;
    p_ += n;
    left_ -= n;
    return true;
  }
  template <typename T>
  bool read(T* v) {
    const uint8_t* p;
    if (!take(sizeof(T), &p)) return false;
    *v = tarvo::codec::load_le<T>(p);
    return true;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

// Reads one tag byte, then the value the tag calls for. Texts and float arrays are not copied: v
// points into the frame's bytes, which must outlive it.
int32_t parse_value(Reader& r, DispatchValue* v) {
  uint8_t tag;
  if (!r.read(&tag)) return DISPATCH_FRAME_OVERRUN;
  switch (static_cast<DispatchType>(tag)) {
    case DispatchType::Long:
      v->type = DispatchType::Long;
      return r.read(&v->l) ? DISPATCH_FRAME_OK : DISPATCH_FRAME_OVERRUN;
    case DispatchType::Double:
      v->type = DispatchType::Double;
      return r.read(&v->d) ? DISPATCH_FRAME_OK : DISPATCH_FRAME_OVERRUN;
    case DispatchType::Float:
      v->type = DispatchType::Float;
      return r.read(&v->f) ? DISPATCH_FRAME_OK : DISPATCH_FRAME_OVERRUN;
    case DispatchType::Text: {
      v->type = DispatchType::Text;
      uint32_t n;
      const uint8_t* p;
      if (!r.read(&n)) return DISPATCH_FRAME_OVERRUN;
      // The limit is tested before the bytes are taken, so an oversized length is reported as such
      // even when the body is also too short for it.
      if (n > kMaxTextBytes) return DISPATCH_FRAME_TEXT_TOO_LONG;
      if (!r.take(n, &p)) return DISPATCH_FRAME_OVERRUN;
      v->text = std::string_view(reinterpret_cast<const char*>(p), n);
      return dispatch_text_valid(v->text) ? DISPATCH_FRAME_OK : DISPATCH_FRAME_BAD_TEXT;
    }
    case DispatchType::FloatArray: {
      v->type = DispatchType::FloatArray;
      uint32_t n;
      const uint8_t* p;
      if (!r.read(&n)) return DISPATCH_FRAME_OVERRUN;
      if (n > kMaxFloatArray) return DISPATCH_FRAME_ARRAY_TOO_LONG;
      if (!r.take(size_t{n} * 4, &p)) return DISPATCH_FRAME_OVERRUN;
      // Kept as bytes, since nothing aligns floats in a frame: in an array that is the first value
      // they start at offset 21 (16 bytes of header, tag, 4-byte count). copy_floats turns them
      // into floats.
      v->floats = std::span<const uint8_t>(p, size_t{n} * 4);
      return DISPATCH_FRAME_OK;
    }
  }
  return DISPATCH_FRAME_BAD_TYPE;
}

}  // namespace

// The map expands to one case per call, so two rows with the same id would not compile. An id
// without a row gives nullptr.
const char* dispatch_call_name(int32_t dispatchId) {
  switch (dispatchId) {
#define DISPATCH_NAME_CASE(name, id, args, result) \
  case id:                                         \
    return #name;
    DISPATCH_CALL_MAP(DISPATCH_NAME_CASE)
#undef DISPATCH_NAME_CASE
  }
  return nullptr;
}

// nullptr for an unknown id must be caught before the result becomes a string_view, which cannot
// be built from a null pointer.
const char* dispatch_call_signature(int32_t dispatchId) {
  switch (dispatchId) {
#define DISPATCH_SIGNATURE_CASE(name, id, args, result) \
  case id:                                              \
    return args;
    DISPATCH_CALL_MAP(DISPATCH_SIGNATURE_CASE)
#undef DISPATCH_SIGNATURE_CASE
  }
  return nullptr;
}

const char* dataserver_result_text(int32_t result) {
  switch (result) {
#define DATASERVER_TEXT_CASE(name, value, text) \
  case value:                                   \
    return text;
    DATASERVER_RESULT_MAP(DATASERVER_TEXT_CASE)
#undef DATASERVER_TEXT_CASE
  }
  return nullptr;
}

const char* dispatch_frame_status_text(int32_t status) {
  switch (status) {
#define DISPATCH_FRAME_TEXT_CASE(name, value, text) \
  case value:                                       \
    return text;
    DISPATCH_FRAME_MAP(DISPATCH_FRAME_TEXT_CASE)
#undef DISPATCH_FRAME_TEXT_CASE
  }
  return nullptr;
}

void DispatchValue::copy_floats(float* out) const {
  if (floats.empty()) return;
  if constexpr (kHostLittle) {
    std::memcpy(out, floats.data(), floats.size());
  } else {
    for (size_t i = 0; i < float_count(); ++i)
      out[i] = tarvo::codec::load_le<float>(floats.data() + 4 * i);
  }
}

int32_t dispatch_frame_size(std::span<const uint8_t> bytes, size_t* frameSize) {
  if (bytes.size() < kFrameLengthBytes) return DISPATCH_FRAME_SHORT;
  uint32_t body = tarvo::codec::load_le<uint32_t>(bytes.data());
  if (body < kFrameHeaderBody || body > kMaxFrameBody) return DISPATCH_FRAME_BAD_LENGTH;
  *frameSize = kFrameLengthBytes + body;
  return DISPATCH_FRAME_OK;
}

// Takes exactly one frame. After a failure *out may be partly filled, so its fields count only
// when the status is OK.
int32_t dispatch_parse(std::span<const uint8_t> bytes, DispatchFrame* out) {
  size_t size = 0;
  int32_t rc = dispatch_frame_size(bytes, &size);
  if (rc != DISPATCH_FRAME_OK) return rc;
  if (bytes.size() < size) return DISPATCH_FRAME_SHORT;
  // A length that says less than the bytes given leaves bytes over.
  if (bytes.size() > size) return DISPATCH_FRAME_TRAILING;

  Reader r(bytes.subspan(kFrameLengthBytes));
  // The length check above guarantees the fixed part is there.
  uint8_t kind = 0, version = 0;
  uint16_t count = 0;
  r.read(&kind);
  r.read(&version);
  r.read(&count);
  r.read(&out->dispatchId);
  r.read(&out->sequence);
  if (kind != static_cast<uint8_t>(DispatchKind::Call) &&
      kind != static_cast<uint8_t>(DispatchKind::Result))
    return DISPATCH_FRAME_BAD_KIND;
  if (version != kDispatchVersion) return DISPATCH_FRAME_BAD_VERSION;
  // Must come before the loop, as count comes from the wire and indexes out->values.
  if (count > kMaxValues) return DISPATCH_FRAME_TOO_MANY_VALUES;
  out->kind = static_cast<DispatchKind>(kind);
  // Lets a reader of results use values[0] without looking at the count.
  if (out->kind == DispatchKind::Result && count != 1) return DISPATCH_FRAME_BAD_RESULT;
  out->count = count;
  for (uint16_t i = 0; i < count; ++i) {
    // Clears what an earlier parse into the same frame left in the fields this value's type does
    // not set.
    out->values[i] = DispatchValue{};
    rc = parse_value(r, &out->values[i]);
    if (rc != DISPATCH_FRAME_OK) return rc;
  }
  // Here the bytes left over lie inside the frame: its length covers more than its counted values
  // use.
  if (r.left() != 0) return DISPATCH_FRAME_TRAILING;
  return DISPATCH_FRAME_OK;
}

// One letter per value, in order: "ldla" matches Long, Double, Long, FloatArray. The counts are
// compared first, so the loop stays within the frame's values; an unknown letter matches nothing.
bool dispatch_matches(const DispatchFrame& frame, std::string_view signature) {
  if (frame.count != signature.size()) return false;
  for (size_t i = 0; i < signature.size(); ++i) {
    DispatchType want;
    switch (signature[i]) {
      case 'l':
        want = DispatchType::Long;
        break;
      case 'd':
        want = DispatchType::Double;
        break;
      case 'f':
        want = DispatchType::Float;
        break;
      case 't':
        want = DispatchType::Text;
        break;
      case 'a':
        want = DispatchType::FloatArray;
        break;
      default:
        return false;
    }
    if (frame.values[i].type != want) return false;
  }
  return true;
}

bool dispatch_text_valid(std::string_view text) {
  return text.find('\0') == std::string_view::npos && tarvo::codec::utf8_valid(text);
}

void DispatchWriter::begin(DispatchKind kind, int32_t dispatchId, uint32_t sequence) {
  buffer_.assign(kFrameLengthBytes + kFrameHeaderBody, 0);
  externalBytes_ = 0;
  count_ = 0;
  buffer_[4] = static_cast<uint8_t>(kind);
  buffer_[5] = kDispatchVersion;
  tarvo::codec::store_le(buffer_.data() + 8, dispatchId);
  tarvo::codec::store_le(buffer_.data() + 12, sequence);
}

void DispatchWriter::put(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  buffer_.insert(buffer_.end(), b, b + n);
}

void DispatchWriter::add_long(int32_t v) {
  uint8_t b[5] = {static_cast<uint8_t>(DispatchType::Long)};
  tarvo::codec::store_le(b + 1, v);
  put(b, sizeof b);
  ++count_;
}

void DispatchWriter::add_double(double v) {
  uint8_t b[9] = {static_cast<uint8_t>(DispatchType::Double)};
  tarvo::codec::store_le(b + 1, v);
  put(b, sizeof b);
  ++count_;
}

void DispatchWriter::add_float(float v) {
  uint8_t b[5] = {static_cast<uint8_t>(DispatchType::Float)};
  tarvo::codec::store_le(b + 1, v);
  put(b, sizeof b);
  ++count_;
}

void DispatchWriter::add_text(std::string_view v) {
  uint8_t b[5] = {static_cast<uint8_t>(DispatchType::Text)};
  tarvo::codec::store_le(b + 1, static_cast<uint32_t>(v.size()));
  put(b, sizeof b);
  put(v.data(), v.size());
  ++count_;
}

void DispatchWriter::add_float_array(const float* v, size_t count) {
  uint8_t b[5] = {static_cast<uint8_t>(DispatchType::FloatArray)};
  tarvo::codec::store_le(b + 1, static_cast<uint32_t>(count));
  put(b, sizeof b);
  if constexpr (kHostLittle) {
    if (count) put(v, count * 4);
  } else {
    size_t at = buffer_.size();
    buffer_.resize(at + count * 4);
    for (size_t i = 0; i < count; ++i) tarvo::codec::store_le(buffer_.data() + at + 4 * i, v[i]);
  }
  ++count_;
}

void DispatchWriter::add_float_array_external(size_t count) {
  uint8_t b[5] = {static_cast<uint8_t>(DispatchType::FloatArray)};
  tarvo::codec::store_le(b + 1, static_cast<uint32_t>(count));
  put(b, sizeof b);
  externalBytes_ = count * 4;
  ++count_;
}

std::span<const uint8_t> DispatchWriter::finish() {
  tarvo::codec::store_le(
      buffer_.data(), static_cast<uint32_t>(buffer_.size() - kFrameLengthBytes + externalBytes_));
  tarvo::codec::store_le(buffer_.data() + 6, count_);
  return buffer_;
}

}  // namespace tarvo::bridge
