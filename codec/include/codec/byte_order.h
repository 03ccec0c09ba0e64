// Numbers of 1, 2, 4 or 8 bytes in a fixed byte order, read from and written
// to raw bytes whatever the host's own order: the link's messages and the
// data server's frames are little-endian, discovery datagrams big-endian.
// Floating-point values travel as the bytes of their IEEE 754 form. The
// caller checks bounds: p must hold sizeof(T) bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tarvo::codec {

template <typename T>
concept WireNumber = (std::is_integral_v<T> ||
                      std::is_floating_point_v<T>)&&!std::is_same_v<T, bool> &&
                     (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

namespace detail {

// The unsigned integer with the bytes of T.
template <std::size_t Size>
using UnsignedOfSize = std::conditional_t<
    Size == 1, uint8_t,
    std::conditional_t<Size == 2, uint16_t, std::conditional_t<Size == 4, uint32_t, uint64_t>>>;

// Written out per size so that compilers see one byte-swap instruction.
inline uint8_t reverse_bytes(uint8_t v) { return v; }
inline uint16_t reverse_bytes(uint16_t v) { return static_cast<uint16_t>(v >> 8 | v << 8); }
inline uint32_t reverse_bytes(uint32_t v) {
  return (v & 0xFFu) << 24 | (v & 0xFF00u) << 8 | (v >> 8 & 0xFF00u) | v >> 24;
}
inline uint64_t reverse_bytes(uint64_t v) {
  return uint64_t{reverse_bytes(static_cast<uint32_t>(v))} << 32 |
         reverse_bytes(static_cast<uint32_t>(v >> 32));
}

// The bytes are copied as they lie, then put in the host's order: one load
// or store, unaligned or not.
template <WireNumber T, std::endian Order>
T load(const uint8_t* p) {
  using U = UnsignedOfSize<sizeof(T)>;
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (Order != std::endian::native) v = reverse_bytes(v);
  return std::bit_cast<T>(v);
}

template <WireNumber T, std::endian Order>
void store(uint8_t* p, T value) {
  using U = UnsignedOfSize<sizeof(T)>;
  U v = std::bit_cast<U>(value);
  if constexpr (Order != std::endian::native) v = reverse_bytes(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace detail

// Least significant byte first.
template <WireNumber T>
T load_le(const uint8_t* p) {
  return detail::load<T, std::endian::little>(p);
}
template <WireNumber T>
void store_le(uint8_t* p, T value) {
  detail::store<T, std::endian::little>(p, value);
}

// Most significant byte first (network byte order).
template <WireNumber T>
T load_be(const uint8_t* p) {
  return detail::load<T, std::endian::big>(p);
}
template <WireNumber T>
void store_be(uint8_t* p, T value) {
  detail::store<T, std::endian::big>(p, value);
}

}  // namespace tarvo::codec
