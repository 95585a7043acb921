/*
 * Reads fixed-width big-endian integers and QUIC variable-length integers through a ByteReader.
 */
#include "inspect/byte_reader.hpp"

namespace fg::inspect {

// Each byte shifts the value left by 8, so bytes 01 02 give 0x0102. Bytes read before an EOF stay
// consumed.
UintResult BigEndian_ReadUintN(ByteReader& r, unsigned n) {
  UintResult res;
  for (unsigned i = 0; i < n; ++i) {
    uint8_t b = 0;
    if (!r.ReadByte(b)) return UintResult{0, kErrEOF};
    res.value = (res.value << 8) | b;
  }
  return res;
}

std::optional<VarInt> ReadVarInt(ByteReader& r) {
  const uint64_t start = r.Position();
  uint8_t first = 0;
  if (!r.ReadByte(first)) return std::nullopt;
  // The top two bits of the first byte give a length of 1, 2, 4 or 8 bytes. Example: 0x40 0x25 has
  // length 2 and value 37.
  const unsigned length = 1u << (first >> 6);
  uint64_t value = first & 0x3f;
  for (unsigned i = 1; i < length; ++i) {
    uint8_t b = 0;
    if (!r.ReadByte(b)) {
      // Rewinds to the first byte so a short read leaves the position unchanged.
      r.Seek(start);
      return std::nullopt;
    }
    value = (value << 8) | b;
  }
  return VarInt{value, length};
}

}  // namespace fg::inspect
