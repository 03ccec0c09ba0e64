/*
 * Checks the discovery datagram decoder and encoder against bytes laid out by hand. One set of
 * helpers builds and alters the raw bytes, another builds the structure those bytes should decode
 * to, and the two must be changed together because they repeat the same values. A table pairs them
 * for sizes, lengths, kinds and names, and a single test walks it. Further tests cover byte order,
 * null input and damaged datagrams, and the last one sends structures through the encoder and
 * back.
 */
#include "discovery/datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using tarvo::discovery::decode_discovery_datagram;
using tarvo::discovery::DiscoveryDatagram;
using tarvo::discovery::encode_discovery_datagram;
using tarvo::discovery::kDiscoveryAnnouncement;
using tarvo::discovery::kDiscoveryNameMax;
using tarvo::discovery::kDiscoveryReply;

namespace {

using Bytes = std::vector<uint8_t>;

// A datagram of total size bytes: magic, kind, the true length, serial
// 00 00 00 01 00 00 00 02, type 135223, device 10.1.2.3, port 0x1C08, mode 3,
// then 192.168.7.9 and 172.16.0.1 as the next two address fields, then the
// name area filled with 'n'. Everything past size is cut.
Bytes datagram(uint16_t kind, size_t size) {
  const uint8_t head[] = {'V',
                          'L',
                          'K',
                          'M',
                          uint8_t(kind >> 8),
                          uint8_t(kind),
                          0,
                          0,
                          0,
                          0,
                          0,
                          1,
                          0,
                          0,
                          0,
                          2,
                          0x00,
                          0x02,
                          0x10,
                          0x37,  // 135223
                          10,
                          1,
                          2,
                          3,
                          0x1C,
                          0x08,
                          0x00,
                          0x03,
                          192,
                          168,
                          7,
                          9,
                          172,
                          16,
                          0,
                          1};
  Bytes b(size, 'n');
  // The smaller size wins: below 36 bytes the fixed fields are cut short, above 36 the remaining
  // bytes keep their 'n'.
  std::copy_n(head, std::min(size, sizeof head), b.begin());
  // The length field counts what follows the 8-byte header, so 40 bytes carry the length 32. Below
  // 8 bytes the field does not fit, and writing it would go past the end of the vector.
  if (size >= 8) {
    b[6] = uint8_t((size - 8) >> 8);
    b[7] = uint8_t(size - 8);
  }
  return b;
}

// Cuts the datagram at the given offset, appends the name and writes the length anew. "Tarvo 7" at
// offset 32 makes 39 bytes and the length 31. The offset is 32 for an announcement and 36 for a
// reply, whose second address field comes before the name.
Bytes with_name(Bytes b, size_t at, const std::string& name) {
  b.resize(at);
  b.insert(b.end(), name.begin(), name.end());
  b[6] = uint8_t((b.size() - 8) >> 8);
  b[7] = uint8_t(b.size() - 8);
  return b;
}

DiscoveryDatagram common(uint16_t kind) {
  DiscoveryDatagram d;
  d.kind = kind;
  // This is 2 to the power 32 plus 2, the high half 1 and the low half 2, so swapped or dropped
  // halves would show.
  d.serial = 4294967298u;
  d.type = 135223;
  d.address = "10.1.2.3";
  d.port = 7176;
  d.mode = 3;
  return d;
}

DiscoveryDatagram announcement(std::optional<std::string> extra, std::optional<std::string> name) {
  DiscoveryDatagram d = common(kDiscoveryAnnouncement);
  d.extra_address = std::move(extra);
  d.name = std::move(name);
  return d;
}

DiscoveryDatagram reply(std::optional<std::string> name) {
  DiscoveryDatagram d = common(kDiscoveryReply);
  // The same four bytes at offset 28 are read by kind: a reply gives them as a number in
  // local_address, an announcement as text in extra_address.
  d.local_address = 0xC0A80709u;  // 192.168.7.9
  d.extra_address = "172.16.0.1";
  d.name = std::move(name);
  return d;
}

struct DecodeCase {
  const char* what;
  Bytes bytes;
  std::optional<DiscoveryDatagram> expected;  // nothing: dropped
};

// Leaves the length field alone, which is how the rows with a wrong length are made. at() throws
// if a patch would run past the end.
Bytes patched(Bytes b, size_t at, std::initializer_list<uint8_t> values) {
  for (uint8_t v : values) b.at(at++) = v;
  return b;
}

// The sizes sit on both sides of each limit: an announcement needs 28 bytes, has its extra address
// from 32 and a name from 33; a reply needs 36 and has a name from 37. A 40-byte datagram must say
// 32, so 33, 31 and 288 (bytes 1, 32) are dropped, the last although its low byte is right. Kind
// 0x0100 likewise has the low byte of an announcement.
std::vector<DecodeCase> decode_cases() {
  // Longer than the 128 bytes a decoded name may have; the rows using it expect the first 128 and
  // not a drop.
  const std::string letters200(200, 'x');
  return {
      {"empty", {}, std::nullopt},
      {"7 bytes", datagram(0, 7), std::nullopt},
      {"8-byte header only", datagram(0, 8), std::nullopt},
      {"27-byte announcement", datagram(0, 27), std::nullopt},
      {"28-byte announcement", datagram(0, 28), announcement(std::nullopt, std::nullopt)},
      {"31-byte announcement", datagram(0, 31), announcement(std::nullopt, std::nullopt)},
      {"32-byte announcement", datagram(0, 32), announcement("192.168.7.9", std::nullopt)},
      {"33-byte announcement ending in zero", patched(datagram(0, 33), 32, {0}),
       announcement("192.168.7.9", "")},
      {"announcement with a name", with_name(datagram(0, 32), 32, "Tarvo 7"),
       announcement("192.168.7.9", "Tarvo 7")},
      {"name of 200 bytes", with_name(datagram(0, 32), 32, letters200),
       announcement("192.168.7.9", std::string(128, 'x'))},
      {"name with a zero inside", with_name(datagram(0, 32), 32, std::string("ab\0cd", 5)),
       announcement("192.168.7.9", "ab")},
      {"zero past the first 128 bytes",
       with_name(datagram(0, 32), 32, std::string(130, 'y') + '\0'),
       announcement("192.168.7.9", std::string(128, 'y'))},
      {"name bytes kept unchanged", with_name(datagram(0, 32), 32, "\xD0\x9F\xFF\x01"),
       announcement("192.168.7.9", "\xD0\x9F\xFF\x01")},
      {"length one too large", patched(datagram(0, 40), 7, {33}), std::nullopt},
      {"length one too small", patched(datagram(0, 40), 7, {31}), std::nullopt},
      {"length in the high byte", patched(datagram(0, 40), 6, {1, 32}), std::nullopt},
      {"magic reversed", patched(datagram(0, 40), 0, {'M', 'K', 'L', 'V'}), std::nullopt},
      {"magic lower case", patched(datagram(0, 40), 0, {'v', 'l', 'k', 'm'}), std::nullopt},
      {"kind 1", datagram(1, 40), std::nullopt},
      {"kind 2", datagram(2, 40), std::nullopt},
      {"kind 3", datagram(3, 40), std::nullopt},
      {"kind 5", datagram(5, 40), std::nullopt},
      {"kind 0x0100", datagram(0x100, 40), std::nullopt},
      {"kind 0x0400", datagram(0x400, 40), std::nullopt},
      {"28-byte reply", datagram(4, 28), std::nullopt},
      {"35-byte reply", datagram(4, 35), std::nullopt},
      {"36-byte reply", datagram(4, 36), reply(std::nullopt)},
      {"37-byte reply ending in zero", patched(datagram(4, 37), 36, {0}), reply("")},
      {"reply with a name", with_name(datagram(4, 36), 36, "dev"), reply("dev")},
      {"reply with a long name", with_name(datagram(4, 36), 36, letters200),
       reply(std::string(128, 'x'))},
  };
}

TEST(DecodeDiscoveryDatagram, AcceptsOrDropsEachRow) {
  for (const DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(c.what);
    // A copy of exactly the datagram's size, so that ASan sees any read past it.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    const auto decoded = decode_discovery_datagram(exact.get(), c.bytes.size());
    // Stops at a mismatch, so that c.expected surely holds a value when it is dereferenced below.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value());
    if (decoded) {
      EXPECT_EQ(*decoded, *c.expected);
    }
  }
}

TEST(DecodeDiscoveryDatagram, ReadsNumbersBigEndian) {
  Bytes b = datagram(0, 32);
  // Eight different bytes show any wrong order. The type, port and mode that follow have their top
  // bit set, so a signed reading on the way would show too.
  b = patched(b, 8, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0});  // serial
  b = patched(b, 16, {0xFF, 0xFF, 0xFF, 0xFE});                         // type
  b = patched(b, 20, {255, 0, 0, 1});                                   // device address
  b = patched(b, 24, {0xFF, 0xFE, 0x80, 0x01});                         // port, mode
  const auto d = decode_discovery_datagram(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->serial, 0x123456789ABCDEF0u);
  EXPECT_EQ(d->type, 0xFFFFFFFEu);
  EXPECT_EQ(d->address, "255.0.0.1");
  EXPECT_EQ(d->port, 0xFFFE);
  EXPECT_EQ(d->mode, 0x8001);
}

TEST(DecodeDiscoveryDatagram, NullBytesAreDropped) {
  EXPECT_FALSE(decode_discovery_datagram(nullptr, 0));
  // A size of 40 would be long enough for either kind, so the pointer itself has to be checked.
  EXPECT_FALSE(decode_discovery_datagram(nullptr, 40));
}

// Every prefix and every single-byte change of a valid datagram is either
// dropped or decoded within its bounds (ASan checks the reads).
TEST(DecodeDiscoveryDatagram, SurvivesTruncationAndCorruption) {
  const Bytes base = with_name(datagram(4, 36), 36, std::string(150, 'q'));
  for (size_t size = 0; size <= base.size(); ++size) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size + 1]);
    std::copy(base.begin(), base.begin() + size, exact.get());
    const auto d = decode_discovery_datagram(exact.get(), size);
    // The full datagram has 186 bytes and says 178. A shorter prefix keeps that 178 or lacks part
    // of the header, so just the full size may decode.
    EXPECT_EQ(d.has_value(), size == base.size()) << "size " << size;
  }
  for (size_t at = 0; at < base.size(); ++at) {
    Bytes b = base;
    // The mask is not zero, so the byte always changes. Whether the result decodes depends on the
    // place: a new serial byte is still valid, a new magic byte is not. Hence the check is limited
    // to the name's size, which the 150 letters in base put to the test.
    b[at] ^= 0xA5;
    const auto d = decode_discovery_datagram(b);
    if (d && d->name) {
      EXPECT_LE(d->name->size(), kDiscoveryNameMax);
    }
  }
}

// A missing name and an empty one must stay distinct on the way through, as in the table above,
// where 32 bytes give no name and 33 ending in zero give an empty one.
TEST(EncodeDiscoveryDatagram, RoundTripsWhatDevicesSend) {
  const DiscoveryDatagram cases[] = {
      announcement(std::nullopt, std::nullopt),
      announcement("192.168.7.9", std::nullopt),
      announcement("192.168.7.9", ""),
      announcement("192.168.7.9", "Tarvo 1234"),
      reply(std::nullopt),
      reply("a name"),
  };
  for (const DiscoveryDatagram& d : cases) {
    SCOPED_TRACE(d.name.value_or("(no name)"));
    const Bytes wire = encode_discovery_datagram(d);
    const auto back = decode_discovery_datagram(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
  // A round trip would also pass if encoder and decoder shared a mistake; comparing with the bytes
  // built by hand rules that out for the shortest announcement.
  EXPECT_EQ(encode_discovery_datagram(announcement(std::nullopt, std::nullopt)), datagram(0, 28));
}

}  // namespace
