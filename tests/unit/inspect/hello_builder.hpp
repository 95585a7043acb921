// Builders for the handshake messages and packets the inspection tests feed to the parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/byte_reader.hpp"
#include "inspect/quic_decrypt.hpp"

namespace fg::inspect::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline void Append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
inline void Append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline void Put16(Bytes& out, uint64_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void Put24(Bytes& out, uint64_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  Put16(out, v);
}
inline void PutLE(Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes Extension(uint16_t type, std::span<const uint8_t> data) {
  Bytes e;
  e.reserve(4 + data.size());
  Put16(e, type);
  Put16(e, data.size());
  Append(e, data);
  return e;
}

inline Bytes ServerNameExtension(std::string_view name, uint8_t nameType = 0) {
  Bytes d;
  d.reserve(5 + name.size());
  Put16(d, name.size() + 3);
  d.push_back(nameType);
  Put16(d, name.size());
  Append(d, name);
  return Extension(0, d);
}

// A ClientHello handshake message (type, 24-bit length, body) with the given extensions block,
// laid out like a browser's: 32-byte session id, a few cipher suites, null compression.
inline Bytes ClientHello(std::span<const uint8_t> extensions) {
  Bytes body;
  body.reserve(128 + extensions.size());
  Put16(body, 0x0303);
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i * 7));
  body.push_back(32);
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(0xa0 + i));
  const uint8_t suites[] = {0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0xc0, 0x2b};
  Put16(body, sizeof suites);
  Append(body, suites);
  body.push_back(1);
  body.push_back(0);
  Put16(body, extensions.size());
  Append(body, extensions);
  Bytes msg;
  msg.reserve(4 + body.size());
  msg.push_back(1);
  Put24(msg, body.size());
  Append(msg, body);
  return msg;
}

// A ClientHello naming `name`, between other extensions; `padTo` grows it with a padding
// extension to about that many bytes in all (as browsers with large key shares send).
inline Bytes ClientHelloFor(std::string_view name, size_t padTo = 0) {
  Bytes ext;
  Append(ext, Extension(0x002b, Hex("0403040303")));  // supported_versions
  if (!name.empty()) Append(ext, ServerNameExtension(name));
  Append(ext, Extension(0x0010, Hex("000302683302")));  // ALPN h3
  Bytes hello = ClientHello(ext);
  if (padTo > hello.size() + 4) {
    Append(ext, Extension(0x0015, Bytes(padTo - hello.size() - 4, 0)));
    hello = ClientHello(ext);
  }
  return hello;
}

inline Bytes TLSRecord(std::span<const uint8_t> body, uint16_t version = 0x0301) {
  Bytes r{22};
  Put16(r, version);
  Put16(r, body.size());
  Append(r, body);
  return r;
}

// QUIC CRYPTO frame (type 0x06; Google QUIC's T050/T051/Q050 use 0x08).
inline Bytes CryptoFrame(uint64_t offset, std::span<const uint8_t> data, uint8_t type = 0x06) {
  Bytes f{type};
  AppendVarInt(f, offset);
  AppendVarInt(f, data.size());
  Append(f, data);
  return f;
}

struct InitialOptions {
  uint32_t version = kQUICVersion1;
  Bytes dcid = Hex("8394c8f03e515708");
  Bytes scid;
  Bytes token;
  uint32_t packetNumber = 2;
  int pnLength = 4;
  std::optional<uint8_t> typeBits;  // default: the version's Initial type
  size_t datagramSize = 1200;       // PADDING is added to reach it (never cut)

  InitialOptions Size(size_t n) const { auto o = *this; o.datagramSize = n; return o; }
  InitialOptions Type(uint8_t bits) const { auto o = *this; o.typeBits = bits; return o; }
  InitialOptions Token(Bytes t) const { auto o = *this; o.token = std::move(t); return o; }
};

// The unprotected long header (flags through packet number) for a payload of `payloadLength`.
inline Bytes LongHeader(const InitialOptions& o, size_t payloadLength) {
  const uint8_t type = o.typeBits ? *o.typeBits : (o.version == kQUICVersion2Draft ? 1 : 0);
  Bytes h{static_cast<uint8_t>(0xc0 | (type << 4) | (o.pnLength - 1))};
  h.push_back(static_cast<uint8_t>(o.version >> 24));
  h.push_back(static_cast<uint8_t>(o.version >> 16));
  h.push_back(static_cast<uint8_t>(o.version >> 8));
  h.push_back(static_cast<uint8_t>(o.version));
  h.push_back(static_cast<uint8_t>(o.dcid.size()));
  Append(h, o.dcid);
  h.push_back(static_cast<uint8_t>(o.scid.size()));
  Append(h, o.scid);
  AppendVarInt(h, o.token.size());
  Append(h, o.token);
  const uint64_t length = o.pnLength + payloadLength + 16;
  h.push_back(static_cast<uint8_t>(0x80 | (length >> 24)));  // always the 4-byte form
  h.push_back(static_cast<uint8_t>(length >> 16));
  h.push_back(static_cast<uint8_t>(length >> 8));
  h.push_back(static_cast<uint8_t>(length));
  for (int i = o.pnLength - 1; i >= 0; --i) h.push_back(static_cast<uint8_t>(o.packetNumber >> (8 * i)));
  return h;
}

// A protected client Initial packet carrying `frames`, padded to o.datagramSize.
inline Bytes Initial(std::span<const uint8_t> frames, const InitialOptions& o = {}) {
  Bytes payload(frames.begin(), frames.end());
  const size_t overhead = LongHeader(o, 0).size() + 16;
  if (payload.size() + overhead < o.datagramSize) payload.resize(o.datagramSize - overhead, 0);
  auto packet = ProtectQUICInitial(LongHeader(o, payload.size()), payload);
  return packet ? *packet : Bytes{};
}

// Google QUIC CHLO message with (tag, value) entries in the given order.
inline Bytes CHLO(const std::vector<std::pair<std::string, std::string>>& entries) {
  Bytes m;
  m.reserve(256);
  Append(m, std::string_view("CHLO"));
  PutLE(m, entries.size(), 2);
  PutLE(m, 0, 2);
  uint32_t end = 0;
  for (const auto& [tag, value] : entries) {
    Bytes t(tag.begin(), tag.end());
    t.resize(4, 0);
    Append(m, t);
    end += static_cast<uint32_t>(value.size());
    PutLE(m, end, 4);
  }
  for (const auto& e : entries) Append(m, e.second);
  return m;
}

// Google QUIC STREAM frame with a 1-byte stream ID, `offsetBytes` of offset and a data length.
inline Bytes StreamFrame(std::span<const uint8_t> data, uint64_t offset = 0, int offsetBytes = 0) {
  Bytes f{static_cast<uint8_t>(0x80 | 0x20 | (offsetBytes << 2))};
  f.push_back(1);
  for (int i = offsetBytes - 1; i >= 0; --i) f.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  Put16(f, data.size());
  Append(f, data);
  return f;
}

// Cleartext Google QUIC packet, padded to `size` with PADDING frames.
// Q039/Q043/Q044: public header (flags 0x08: 8-byte connection ID, 1-byte packet number) and a
// 12-byte message hash. Q046: its own long header (DCID 8 bytes, 4-byte packet number) and hash.
inline Bytes CleartextGoogleQUIC(uint32_t version, std::span<const uint8_t> frames, size_t size = 1200) {
  Bytes p;
  p.reserve(size + frames.size());
  if (version == 0x51303436) {
    p.push_back(0xc3);
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(version >> s));
    p.push_back(0x50);
    Append(p, Hex("0102030405060708"));
    Append(p, Hex("00000001"));
  } else {
    p.push_back(0x08);
    Append(p, Hex("0102030405060708"));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(version >> s));
    p.push_back(1);
  }
  Append(p, Bytes(12, 0xee));
  Append(p, frames);
  if (p.size() < size) p.resize(size, 0);
  return p;
}

}  // namespace fg::inspect::testing
