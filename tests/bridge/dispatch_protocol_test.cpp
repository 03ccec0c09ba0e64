/*
 * Checks the binary frames that carry dispatch calls and their results, both as DispatchWriter
 * builds them and as raw bytes put together by hand. The round-trip tests go from begin through
 * the add calls to finish, then parse the bytes and compare the fields. The refusal and acceptance
 * tables skip the writer, since they need frames with wrong lengths, counts and types, and compare
 * only the parser's status. Small helpers build those frames from the inside out: a value's bytes
 * first, then the header around them. The last test holds the table of call names and signatures
 * to fixed ids.
 */
#include "bridge/dispatch_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using tarvo::bridge::dispatch_call_name;
using tarvo::bridge::dispatch_call_signature;
using tarvo::bridge::dispatch_frame_size;
using tarvo::bridge::dispatch_frame_status_text;
using tarvo::bridge::dispatch_matches;
using tarvo::bridge::dispatch_parse;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchKind;
using tarvo::bridge::DispatchWriter;
using tarvo::bridge::kMaxFrameBody;

namespace {

using Bytes = std::vector<uint8_t>;
using tarvo::bridge::DISPATCH_FRAME_ARRAY_TOO_LONG;
using tarvo::bridge::DISPATCH_FRAME_BAD_KIND;
using tarvo::bridge::DISPATCH_FRAME_BAD_LENGTH;
using tarvo::bridge::DISPATCH_FRAME_BAD_RESULT;
using tarvo::bridge::DISPATCH_FRAME_BAD_TEXT;
using tarvo::bridge::DISPATCH_FRAME_BAD_TYPE;
using tarvo::bridge::DISPATCH_FRAME_BAD_VERSION;
using tarvo::bridge::DISPATCH_FRAME_OK;
using tarvo::bridge::DISPATCH_FRAME_OVERRUN;
using tarvo::bridge::DISPATCH_FRAME_SHORT;
using tarvo::bridge::DISPATCH_FRAME_TEXT_TOO_LONG;
using tarvo::bridge::DISPATCH_FRAME_TOO_MANY_VALUES;
using tarvo::bridge::DISPATCH_FRAME_TRAILING;
using tarvo::bridge::kDispatchPutData;
using tarvo::bridge::kDispatchSetChannelParams;

// Lowest byte first whatever the host's byte order: 12 becomes 12, 0, 0, 0.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A frame put together by hand: header fields, then raw value bytes. The
// length field is right unless lengthOverride says otherwise.
Bytes frame(uint8_t kind, uint8_t version, uint16_t count, const Bytes& values,
            int64_t lengthOverride = -1) {
  // The length field does not count its own four bytes. It covers the 12 header bytes after it
  // plus the values, so one long (5 bytes) gives a length of 17 in a frame of 21 bytes. The
  // override is signed so that -1 can mean none while 0 stays usable as a wrong length.
  Bytes b;
  put32(b, lengthOverride >= 0 ? static_cast<uint32_t>(lengthOverride)
                               : static_cast<uint32_t>(12 + values.size()));
  b.push_back(kind);
  b.push_back(version);
  b.push_back(static_cast<uint8_t>(count));
  b.push_back(static_cast<uint8_t>(count >> 8));
  // 36 is PutData in the call table, yet frames with other values than its signature asks for
  // still parse. Holding values against a signature is left to dispatch_matches.
  put32(b, 36);
  put32(b, 7);
  b.insert(b.end(), values.begin(), values.end());
  return b;
}

// The count is passed apart from the values so that a row can make the two disagree.
Bytes call(uint16_t count, const Bytes& values) { return frame(1, 1, count, values); }

// A text value is type byte 4, a length in bytes, then the text without a terminator. The length
// is written as given, so it may promise more than follows.
Bytes text(uint32_t length, const std::string& bytes) {
  Bytes b{4};
  put32(b, length);
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}

// Here count is the number of floats claimed and bytes the size of the zero-filled data really
// added: array(2, 4) claims 8 bytes and carries 4.
Bytes array(uint32_t count, size_t bytes) {
  Bytes b{5};
  put32(b, count);
  b.resize(b.size() + bytes);
  return b;
}

TEST(DispatchProtocol, EveryTypeSurvivesTheRoundTrip) {
  const float block[] = {1.5f, -2.25f, 3e10f};
  const std::string name = "Tarvo 1234 B2 \xd0\x9c\xd0\x92";  // with Cyrillic
  DispatchWriter w;
  // The sequence number has its top bit set, so passing it through a signed type on the way would
  // show in the comparison below.
  w.begin(DispatchKind::Call, kDispatchSetChannelParams, 0xdeadbeef);
  w.add_long(-5);
  // A double holds this sum exactly, while a float would lose the quarter.
  w.add_double(1.7e9 + 0.25);
  w.add_float(0.001f);
  w.add_text(name);
  w.add_text("");
  w.add_float_array(block, 3);
  std::span<const uint8_t> bytes = w.finish();

  size_t size = 0;
  ASSERT_EQ(dispatch_frame_size(bytes, &size), DISPATCH_FRAME_OK);
  EXPECT_EQ(size, bytes.size());
  DispatchFrame f;
  ASSERT_EQ(dispatch_parse(bytes, &f), DISPATCH_FRAME_OK);
  EXPECT_EQ(f.kind, DispatchKind::Call);
  EXPECT_EQ(f.dispatchId, kDispatchSetChannelParams);
  EXPECT_EQ(f.sequence, 0xdeadbeefu);
  ASSERT_EQ(f.count, 6);
  // One letter per value, in order: l long, d double, f float, t text, a float array. A signature
  // that is one value short or differs only in its last type must not match.
  EXPECT_TRUE(dispatch_matches(f, "ldftta"));
  EXPECT_FALSE(dispatch_matches(f, "ldftt"));
  EXPECT_FALSE(dispatch_matches(f, "ldfttl"));
  EXPECT_EQ(f.values[0].l, -5);
  EXPECT_EQ(f.values[1].d, 1.7e9 + 0.25);
  EXPECT_EQ(f.values[2].f, 0.001f);
  EXPECT_EQ(f.values[3].text, name);
  EXPECT_EQ(f.values[4].text, "");
  ASSERT_EQ(f.values[5].float_count(), 3u);
  float out[3];
  f.values[5].copy_floats(out);
  // Compared byte for byte, so the floats must come back with the same bits, not merely equal
  // values.
  EXPECT_EQ(std::memcmp(out, block, sizeof block), 0);
}

TEST(DispatchProtocol, ExternalArrayIsCountedIntoTheLength) {
  // The writer leaves the block out; the wire carries it right after.
  std::vector<float> block(4000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) * 0.5f;
  DispatchWriter w;
  w.begin(DispatchKind::Call, kDispatchPutData, 1);
  w.add_long(55);
  w.add_double(12.5);
  w.add_long(4000);
  // The count is in floats, so the frame's length must grow by 4000 * 4 = 16000 bytes that finish
  // does not return.
  w.add_float_array_external(block.size());
  std::span<const uint8_t> head = w.finish();
  Bytes wire(head.begin(), head.end());
  const auto* raw = reinterpret_cast<const uint8_t*>(block.data());
  wire.insert(wire.end(), raw, raw + block.size() * 4);

  DispatchFrame f;
  ASSERT_EQ(dispatch_parse(wire, &f), DISPATCH_FRAME_OK);
  EXPECT_TRUE(dispatch_matches(f, dispatch_call_signature(kDispatchPutData)));
  // copy_floats gets a bare pointer, so the vector must have its full size before the call.
  std::vector<float> out(f.values[3].float_count());
  f.values[3].copy_floats(out.data());
  EXPECT_EQ(out, block);
  // The frame without its block is short, never read past.
  EXPECT_EQ(dispatch_parse(head, &f), DISPATCH_FRAME_SHORT);
}

TEST(DispatchProtocol, BadFramesAreRefusedWithTheirReason) {
  Bytes tooLong;
  // Only the length field is present, and the expected answer is a bad length, not a short frame:
  // the limit has to be checked before waiting for the body.
  put32(tooLong, static_cast<uint32_t>(kMaxFrameBody + 1));
  // Two longs of five bytes each. Counted as one, the second is left over as trailing bytes;
  // counted as two, they are one value too many for a result.
  Bytes twoValuesOneCounted = {1, 1, 0, 0, 0, 1, 2, 0, 0, 0};
  Bytes longTruncated = {1, 1, 0};
  // Several rows break two rules at once and so fix the order of the checks. Seventeen values, a
  // text of 65537 bytes and an array of 4194305 floats come without their data, yet must be
  // refused for their size and not as an overrun. A count of 0xffffffff also catches a size
  // computed in 32 bits, where times 4 would wrap.
  struct Row {
    const char* name;
    Bytes bytes;
    int32_t status;
  } rows[] = {
      {"nothing", {}, DISPATCH_FRAME_SHORT},
      {"three bytes of length", {12, 0, 0}, DISPATCH_FRAME_SHORT},
      {"length zero", frame(1, 1, 0, {}, 0), DISPATCH_FRAME_BAD_LENGTH},
      {"length below the header", frame(1, 1, 0, {}, 11), DISPATCH_FRAME_BAD_LENGTH},
      {"length past the limit", tooLong, DISPATCH_FRAME_BAD_LENGTH},
      {"length says more than there is", frame(1, 1, 0, {}, 20), DISPATCH_FRAME_SHORT},
      {"length says less than there is", frame(1, 1, 1, {1, 0, 0, 0, 0}, 12),
       DISPATCH_FRAME_TRAILING},
      {"kind zero", frame(0, 1, 0, {}), DISPATCH_FRAME_BAD_KIND},
      {"kind three", frame(3, 1, 0, {}), DISPATCH_FRAME_BAD_KIND},
      {"version two", frame(1, 2, 0, {}), DISPATCH_FRAME_BAD_VERSION},
      {"seventeen values", call(17, {}), DISPATCH_FRAME_TOO_MANY_VALUES},
      {"value counted, not there", call(1, {}), DISPATCH_FRAME_OVERRUN},
      {"type zero", call(1, {0, 0, 0, 0, 0}), DISPATCH_FRAME_BAD_TYPE},
      {"type six", call(1, {6, 0, 0, 0, 0}), DISPATCH_FRAME_BAD_TYPE},
      {"long cut short", call(1, longTruncated), DISPATCH_FRAME_OVERRUN},
      {"double cut short", call(1, {2, 0, 0, 0, 0}), DISPATCH_FRAME_OVERRUN},
      {"text length cut short", call(1, {4, 1, 0}), DISPATCH_FRAME_OVERRUN},
      {"text past the limit", call(1, text(65537, "")), DISPATCH_FRAME_TEXT_TOO_LONG},
      {"text past the frame", call(1, text(10, "abc")), DISPATCH_FRAME_OVERRUN},
      {"text overlong NUL", call(1, text(2, "\xc0\x80")), DISPATCH_FRAME_BAD_TEXT},
      {"text with NUL", call(1, text(3, std::string("a\0b", 3))), DISPATCH_FRAME_BAD_TEXT},
      {"text cut inside a character", call(1, text(1, "\xd0")), DISPATCH_FRAME_BAD_TEXT},
      {"text surrogate", call(1, text(3, "\xed\xa0\x80")), DISPATCH_FRAME_BAD_TEXT},
      {"array past the limit", call(1, array(4194305, 0)), DISPATCH_FRAME_ARRAY_TOO_LONG},
      {"array count all ones", call(1, array(0xffffffff, 0)), DISPATCH_FRAME_ARRAY_TOO_LONG},
      {"array past the frame", call(1, array(2, 4)), DISPATCH_FRAME_OVERRUN},
      {"bytes after the last value", call(1, twoValuesOneCounted), DISPATCH_FRAME_TRAILING},
      {"result without a value", frame(2, 1, 0, {}), DISPATCH_FRAME_BAD_RESULT},
      {"result with two values", frame(2, 1, 2, twoValuesOneCounted), DISPATCH_FRAME_BAD_RESULT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DispatchFrame f;
    // The second parse only supplies the message and runs only when the comparison fails.
    EXPECT_EQ(dispatch_parse(row.bytes, &f), row.status)
        << dispatch_frame_status_text(dispatch_parse(row.bytes, &f));
  }
}

TEST(DispatchProtocol, GoodEdgesAreAccepted) {
  Bytes sixteenLongs;
  // Each long takes a type byte and four value bytes, so this makes 80 bytes. Sixteen is the most
  // a frame may hold, as the seventeen-value row above is refused.
  for (int i = 0; i < 16; ++i) sixteenLongs.insert(sixteenLongs.end(), {1, 0, 0, 0, 0});
  // These sit just inside the limits of the refusal table: 65536 bytes of text against 65537, and
  // a result with exactly one value, here the double 1.0 with its lowest byte first.
  struct Row {
    const char* name;
    Bytes bytes;
  } rows[] = {
      {"no values", call(0, {})},
      {"sixteen longs", call(16, sixteenLongs)},
      {"text at the limit", call(1, text(65536, std::string(65536, 'x')))},
      {"empty array", call(1, array(0, 0))},
      {"four-byte character", call(1, text(4, "\xf0\x9f\x98\x80"))},
      {"result with a double", frame(2, 1, 1, {2, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DispatchFrame f;
    EXPECT_EQ(dispatch_parse(row.bytes, &f), DISPATCH_FRAME_OK);
  }
}

TEST(DispatchProtocol, CallTableNamesEveryCall) {
  // An empty signature means a known call without arguments, which differs from the null returned
  // for an unknown id.
  struct Row {
    int32_t id;
    const char* name;
    const char* signature;
  } rows[] = {{36, "PutData", "ldla"},        {37, "ReleaseChannels", ""},
              {39, "AllocateChannels", "l"},  {42, "SetChannelParams", "lttffff"},
              {55, "CheckServer", ""},        {82, "GetServerTime", ""},
              {84, "SetChannelDevice", "lt"}, {105, "SetChannelState", "ll"},
              {114, "SetChannelId", "lt"},    {120, "GetCapabilities", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(dispatch_call_name(row.id), row.name);
    EXPECT_STREQ(dispatch_call_signature(row.id), row.signature);
  }
  // 38 lies in a gap between two known ids, so a lookup that settles for the nearest entry would
  // fail here.
  EXPECT_EQ(dispatch_call_name(38), nullptr);
  EXPECT_EQ(dispatch_call_signature(0), nullptr);
}

}  // namespace
