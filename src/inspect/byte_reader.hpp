// Bounds-checked reading of wire integers from read-only bytes. Positions and lengths are 64-bit,
// so no declared length can wrap an offset around.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace fg::inspect {

// The end-of-input error of every reader here.
inline constexpr std::string_view kErrEOF = "EOF";

// A read position over a byte span. Reads never go past the end; a failed read leaves the position
// where it was.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data, uint64_t pos = 0) : data_(data), pos_(pos) {}

  uint64_t Position() const { return pos_; }
  uint64_t Size() const { return data_.size(); }
  uint64_t Remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
  void Seek(uint64_t pos) { pos_ = pos; }

  bool ReadByte(uint8_t& out) {
    if (pos_ >= data_.size()) return false;
    out = data_[pos_++];
    return true;
  }

  // The next `n` bytes, or nullopt (position unchanged) when fewer remain.
  std::optional<std::span<const uint8_t>> ReadBytes(uint64_t n) {
    if (n > Remaining()) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> data_;
  uint64_t pos_;
};

struct UintResult {
  uint64_t value = 0;
  std::optional<std::string_view> error;  // kErrEOF when the input ran out
};

// Reads `n` bytes (0 to 8) one by one and returns their big-endian value. A failed read gives 0
// and the reader's error; n = 0 gives 0 without reading.
UintResult BigEndian_ReadUintN(ByteReader& r, unsigned n);

// A QUIC variable-length integer: the value (up to 62 bits) and how many bytes it took.
struct VarInt {
  uint64_t value = 0;
  unsigned length = 0;
};

// Reads a QUIC variable-length integer; nullopt (position unchanged) when the input ends inside it
// (the caller reports kErrEOF).
std::optional<VarInt> ReadVarInt(ByteReader& r);

// Appends `v` as a QUIC variable-length integer of the shortest form (v must be below 2^62).
template <class Out>
void AppendVarInt(Out& out, uint64_t v) {
  if (v < 0x40) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 0x4000) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 0x40000000) {
    out.push_back(static_cast<uint8_t>(0x80 | (v >> 24)));
    for (int s = 16; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  } else {
    out.push_back(static_cast<uint8_t>(0xc0 | (v >> 56)));
    for (int s = 48; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
}

}  // namespace fg::inspect
