// Discovery datagrams: the multicast announcements and replies of the maker's
// devices. Pure, bounds-checked decoding over bytes; no sockets here.
// All multi-byte fields are big-endian on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::discovery {

// The group every device announces to, and its port.
inline constexpr const char* kDiscoveryGroup = "239.192.71.76";
inline constexpr uint16_t kDiscoveryPort = 7176;

// The four bytes "VLKM" read as one big-endian number.
inline constexpr uint32_t kDiscoveryMagic = 0x564C4B4Du;

// Datagram kinds that are acted upon; every other kind is dropped.
inline constexpr uint16_t kDiscoveryAnnouncement = 0;
inline constexpr uint16_t kDiscoveryReply = 4;

// Sizes in bytes: the common header, the smallest accepted announcement and
// reply, and the most of a name area that is looked at.
inline constexpr size_t kDiscoveryHeaderSize = 8;
inline constexpr size_t kDiscoveryAnnouncementMinSize = 28;
inline constexpr size_t kDiscoveryReplyMinSize = 36;
inline constexpr size_t kDiscoveryNameMax = 128;

// One accepted datagram, decoded.
struct DiscoveryDatagram {
  uint16_t kind = 0;  // kDiscoveryAnnouncement or kDiscoveryReply
  uint64_t serial = 0;
  uint32_t type = 0;    // device type code
  std::string address;  // device address, dotted decimal ("" if unconvertible)
  uint16_t port = 0;    // device port
  uint16_t mode = 0;
  std::optional<std::string> extra_address;  // always present in a reply
  uint32_t local_address = 0;                // replies only: a host address, host byte order
  std::optional<std::string> name;           // raw bytes, at most 128, no zero byte

  bool operator==(const DiscoveryDatagram&) const = default;
};

// Decodes one whole datagram, or returns nothing when it is not accepted
// (too short, wrong magic, length field not the payload size, other kind).
// Never reads outside bytes.
std::optional<DiscoveryDatagram> decode_discovery_datagram(std::span<const uint8_t> bytes);
std::optional<DiscoveryDatagram> decode_discovery_datagram(const void* bytes, size_t size);

// Builds the wire form of a datagram, the inverse of the decoder for what
// devices send: an announcement carries extra_address only if present and a
// name only if it and extra_address are present (an empty name as one zero
// byte); a reply always carries
// extra_address ("0.0.0.0" when absent). Addresses that are not dotted
// decimal are sent as 0.0.0.0. The client itself never sends; this serves
// the simulator and tests.
std::vector<uint8_t> encode_discovery_datagram(const DiscoveryDatagram& datagram);

// Dotted-decimal text of four address bytes in wire order ("" if the
// conversion fails), and the reverse (nothing for text that is not an address).
std::string ipv4_text(const uint8_t bytes[4]);
std::optional<uint32_t> ipv4_host_order(const std::string& text);

}  // namespace tarvo::discovery
