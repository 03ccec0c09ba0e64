// The element layout of MATLAB's MAT 5 files, as pure encoders into a byte
// buffer: the 128-byte file header, and the tags and headers of matrices
// whose data the caller streams after them, so that a variable of any
// size is written without holding it. Every number is in the host's byte
// order, which the header's endian indicator declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::recording::mat5 {

// The largest variable MAT 5 holds: its element's size is a 32-bit count,
// and MATLAB reads no variable of 2 GiB or more.
inline constexpr uint64_t kMostVariableBytes = (uint64_t{1} << 31) - 1;
// Longest name of a variable or a field (MATLAB's namelengthmax).
inline constexpr size_t kMostNameBytes = 63;

enum class Numeric { Single, Double };

// Bytes an element of n data bytes takes: its 8-byte tag and the data padded
// to 8 bytes.
constexpr uint64_t element_bytes(uint64_t n) { return 8 + (n + 7) / 8 * 8; }

// The file's header: text (cut to 116 bytes), no subsystem data, version
// 0x0100 and the endian indicator.
void file_header(std::vector<uint8_t>& out, std::string_view text);

// Bytes of a rows x 1 numeric matrix element without a name (a field's
// value), tag included.
uint64_t numeric_field_bytes(Numeric type, uint64_t rows);
// Its tag and headers, up to and with the data's tag; rows values of the
// type follow, then numeric_padding(type, rows) zero bytes.
void numeric_field_header(std::vector<uint8_t>& out, Numeric type, uint64_t rows);
size_t numeric_padding(Numeric type, uint64_t rows);

// A whole 1 x n char matrix and a 1 x 1 double, as fields.
void char_field(std::vector<uint8_t>& out, std::string_view utf8);
void double_field(std::vector<uint8_t>& out, double value);

// A 1 x 1 struct variable: its tag and headers up to its first field's
// element. fieldBytes: the bytes of all its field elements that follow.
// The struct's whole element size (tag included) is struct_bytes().
uint64_t struct_bytes(std::string_view name, const std::vector<std::string>& fields,
                      uint64_t fieldBytes);
void struct_header(std::vector<uint8_t>& out, std::string_view name,
                   const std::vector<std::string>& fields, uint64_t fieldBytes);

}  // namespace tarvo::recording::mat5
