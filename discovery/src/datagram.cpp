/*
 * Translates discovery datagrams between their big-endian wire form and DiscoveryDatagram, and
 * IPv4 addresses between bytes, text and number. Decoding is strict: it checks size, magic, length
 * and kind before it reads the remaining fields, and one failed check rejects the whole datagram.
 * Encoding appends the fields in the order of the offsets below, so a change to the layout must be
 * made in both directions. Nothing here keeps state between calls.
 */
#include "discovery/datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "codec/byte_order.h"

namespace tarvo::discovery {

namespace {

// Offsets of the fields, from the first byte of the payload.
constexpr size_t kMagicAt = 0;
constexpr size_t kKindAt = 4;
constexpr size_t kLengthAt = 6;
constexpr size_t kSerialAt = 8;
constexpr size_t kTypeAt = 16;
constexpr size_t kAddressAt = 20;
constexpr size_t kPortAt = 24;
constexpr size_t kModeAt = 26;
// The two kinds share the layout up to byte 28. A reply then puts its local address first, which
// moves the extra address and the name back by four bytes.
constexpr size_t kAnnouncementExtraAt = 28;
constexpr size_t kAnnouncementNameAt = 32;
constexpr size_t kReplyLocalAt = 28;
constexpr size_t kReplyExtraAt = 32;
constexpr size_t kReplyNameAt = 36;

uint16_t be16(const uint8_t* p) { return tarvo::codec::load_be<uint16_t>(p); }
uint32_t be32(const uint8_t* p) { return tarvo::codec::load_be<uint32_t>(p); }
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
  // Grow first, then take data(): the resize may move the buffer.
  out.resize(out.size() + sizeof v);
  tarvo::codec::store_be(out.data() + out.size() - sizeof v, v);
}
void put_address(std::vector<uint8_t>& out, const std::string& text) {
  // Text that does not parse is written as four zero bytes, so the fields after it keep their
  // offsets.
  put<uint32_t>(out, ipv4_host_order(text).value_or(0));
}

// The name area runs from at to the end; at most its first 128 bytes count,
// up to the first zero byte among them.
std::optional<std::string> name_from(std::span<const uint8_t> bytes, size_t at) {
  // No name area means no name, while an area starting with a zero byte gives an empty one. The
  // registry keeps an earlier name only in the first case.
  if (bytes.size() <= at) return std::nullopt;
  std::span<const uint8_t> area = bytes.subspan(at);
  if (area.size() > kDiscoveryNameMax) area = area.first(kDiscoveryNameMax);
  size_t n = 0;
  while (n < area.size() && area[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(area.data()), n);
}

}  // namespace

std::string ipv4_text(const uint8_t bytes[4]) {
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, bytes, text, sizeof text)) return {};
  return text;
}

std::optional<uint32_t> ipv4_host_order(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::optional<DiscoveryDatagram> decode_discovery_datagram(std::span<const uint8_t> bytes) {
  const size_t size = bytes.size();
  if (size < kDiscoveryHeaderSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (be32(p + kMagicAt) != kDiscoveryMagic) return std::nullopt;
  // The size check above keeps this subtraction from wrapping. Both missing and trailing bytes are
  // rejected.
  if (be16(p + kLengthAt) != size - kDiscoveryHeaderSize) return std::nullopt;
  const uint16_t kind = be16(p + kKindAt);
  if (kind == kDiscoveryAnnouncement) {
    if (size < kDiscoveryAnnouncementMinSize) return std::nullopt;
  } else if (kind == kDiscoveryReply) {
    if (size < kDiscoveryReplyMinSize) return std::nullopt;
  } else {
    return std::nullopt;
  }

  DiscoveryDatagram d;
  d.kind = kind;
  d.serial = tarvo::codec::load_be<uint64_t>(p + kSerialAt);
  d.type = be32(p + kTypeAt);
  d.address = ipv4_text(p + kAddressAt);
  d.port = be16(p + kPortAt);
  d.mode = be16(p + kModeAt);
  if (kind == kDiscoveryAnnouncement) {
    if (size >= kAnnouncementNameAt) d.extra_address = ipv4_text(p + kAnnouncementExtraAt);
    d.name = name_from(bytes, kAnnouncementNameAt);
  } else {
    d.local_address = be32(p + kReplyLocalAt);
    d.extra_address = ipv4_text(p + kReplyExtraAt);
    d.name = name_from(bytes, kReplyNameAt);
  }
  return d;
}

std::optional<DiscoveryDatagram> decode_discovery_datagram(const void* bytes, size_t size) {
  if (bytes == nullptr) return std::nullopt;
  return decode_discovery_datagram(std::span(static_cast<const uint8_t*>(bytes), size));
}

std::vector<uint8_t> encode_discovery_datagram(const DiscoveryDatagram& d) {
  std::vector<uint8_t> out;
  put<uint32_t>(out, kDiscoveryMagic);
  put<uint16_t>(out, d.kind);
  put<uint16_t>(out, 0);  // length, filled in below
  put<uint64_t>(out, d.serial);
  put<uint32_t>(out, d.type);
  put_address(out, d.address);
  put<uint16_t>(out, d.port);
  put<uint16_t>(out, d.mode);
  const bool reply = d.kind == kDiscoveryReply;
  if (reply) put<uint32_t>(out, d.local_address);
  if (reply || d.extra_address) put_address(out, d.extra_address.value_or("0.0.0.0"));
  // Without an extra address an announcement's name would start at byte 28 and be read as the
  // address, so it is left out.
  if (d.name && (reply || d.extra_address)) {
    out.insert(out.end(), d.name->begin(), d.name->end());
    if (d.name->empty()) out.push_back(0);  // an empty name is one zero byte
  }
  // The length field is 16 bits wide: a longer name is cut to fit.
  if (out.size() > kDiscoveryHeaderSize + 0xFFFF) out.resize(kDiscoveryHeaderSize + 0xFFFF);
  const size_t length = out.size() - kDiscoveryHeaderSize;
  tarvo::codec::store_be(out.data() + kLengthAt, static_cast<uint16_t>(length));
  return out;
}

}  // namespace tarvo::discovery
