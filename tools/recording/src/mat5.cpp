// MAT 5 element encoders. Layout of a matrix element: the miMATRIX tag,
// then array flags (miUINT32, class in the low byte), dimensions (miINT32),
// the name (miINT8) and the class's own sub-elements, each padded to 8.
#include "mat5.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <utf8.h>

namespace tarvo::recording::mat5 {
namespace {

// Data types of elements and classes of arrays.
constexpr uint32_t miINT8 = 1, miINT32 = 5, miUINT32 = 6, miSINGLE = 7, miDOUBLE = 9, miMATRIX = 14,
                   miUTF8 = 16;
constexpr uint32_t mxSTRUCT = 2, mxCHAR = 4, mxDOUBLE = 6, mxSINGLE = 7;
// Bytes of a field name in the table of field names, with its NUL.
constexpr uint32_t kFieldNameBytes = 64;

template <typename T>
void put(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.insert(out.end(), b, b + sizeof v);
}

void pad(std::vector<uint8_t>& out, uint64_t n) {
  out.insert(out.end(), static_cast<size_t>((8 - n % 8) % 8), uint8_t{0});
}

void tag(std::vector<uint8_t>& out, uint32_t type, uint64_t bytes) {
  put<uint32_t>(out, type);
  put<uint32_t>(out, static_cast<uint32_t>(bytes));
}

// Array flags, the 2 dimensions and the name: the part every matrix has.
constexpr uint64_t matrix_head_bytes(uint64_t nameBytes) {
  return element_bytes(8) + element_bytes(8) + element_bytes(nameBytes);
}

void matrix_head(std::vector<uint8_t>& out, uint32_t cls, uint64_t rows, uint64_t cols,
                 std::string_view name, uint64_t contentBytes) {
  tag(out, miMATRIX, contentBytes);
  tag(out, miUINT32, 8);
  put<uint32_t>(out, cls);
  put<uint32_t>(out, 0);
  tag(out, miINT32, 8);
  put<int32_t>(out, static_cast<int32_t>(rows));
  put<int32_t>(out, static_cast<int32_t>(cols));
  tag(out, miINT8, name.size());
  out.insert(out.end(), name.begin(), name.end());
  pad(out, name.size());
}

uint64_t value_bytes(Numeric type) { return type == Numeric::Single ? 4 : 8; }

}  // namespace

void file_header(std::vector<uint8_t>& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + 128, uint8_t{' '});
  std::copy_n(text.begin(), std::min<size_t>(text.size(), 116),
              out.begin() + static_cast<long>(at));
  std::fill_n(out.begin() + static_cast<long>(at) + 116, 8, uint8_t{0});
  uint16_t version = 0x0100, endian = ('M' << 8) | 'I';
  std::memcpy(out.data() + at + 124, &version, 2);
  std::memcpy(out.data() + at + 126, &endian, 2);
}

uint64_t numeric_field_bytes(Numeric type, uint64_t rows) {
  return 8 + matrix_head_bytes(0) + element_bytes(rows * value_bytes(type));
}

void numeric_field_header(std::vector<uint8_t>& out, Numeric type, uint64_t rows) {
  const bool single = type == Numeric::Single;
  matrix_head(out, single ? mxSINGLE : mxDOUBLE, rows, 1, {}, numeric_field_bytes(type, rows) - 8);
  tag(out, single ? miSINGLE : miDOUBLE, rows * value_bytes(type));
}

size_t numeric_padding(Numeric type, uint64_t rows) {
  return static_cast<size_t>((8 - rows * value_bytes(type) % 8) % 8);
}

void char_field(std::vector<uint8_t>& out, std::string_view utf8) {
  // UTF-8 data (miUTF8), as MATLAB writes text; the dimensions count
  // characters (UTF-16 code units, MATLAB's char), not bytes.
  std::string valid;
  utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(valid));
  std::u16string units;
  utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(units));
  matrix_head(out, mxCHAR, 1, units.size(), {}, matrix_head_bytes(0) + element_bytes(valid.size()));
  tag(out, miUTF8, valid.size());
  out.insert(out.end(), valid.begin(), valid.end());
  pad(out, valid.size());
}

void double_field(std::vector<uint8_t>& out, double value) {
  matrix_head(out, mxDOUBLE, 1, 1, {}, matrix_head_bytes(0) + element_bytes(8));
  tag(out, miDOUBLE, 8);
  put<double>(out, value);
}

uint64_t struct_bytes(std::string_view name, const std::vector<std::string>& fields,
                      uint64_t fieldBytes) {
  return 8 + matrix_head_bytes(name.size()) + element_bytes(4) +
         element_bytes(uint64_t{kFieldNameBytes} * fields.size()) + fieldBytes;
}

void struct_header(std::vector<uint8_t>& out, std::string_view name,
                   const std::vector<std::string>& fields, uint64_t fieldBytes) {
  matrix_head(out, mxSTRUCT, 1, 1, name, struct_bytes(name, fields, fieldBytes) - 8);
  tag(out, miINT32, 4);
  put<int32_t>(out, kFieldNameBytes);
  pad(out, 4);
  tag(out, miINT8, uint64_t{kFieldNameBytes} * fields.size());
  for (const std::string& f : fields) {
    const size_t n = std::min<size_t>(f.size(), kFieldNameBytes - 1);
    out.insert(out.end(), f.begin(), f.begin() + static_cast<long>(n));
    out.insert(out.end(), kFieldNameBytes - n, uint8_t{0});
  }
}

}  // namespace tarvo::recording::mat5
