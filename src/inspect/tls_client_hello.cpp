/*
 * Checks a TLS record header and walks a ClientHello's fixed and length-prefixed fields to the
 * server_name extension. Each length is checked against the body before it is used, and any
 * overrun gives kErrInvalidTLS.
 */
#include "inspect/tls_client_hello.hpp"

#include "core/text.hpp"

namespace fg::inspect {
namespace {

constexpr uint8_t kContentTypeHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr uint16_t kExtensionServerName = 0;
constexpr uint8_t kNameTypeHostName = 0;

uint64_t be16(std::span<const uint8_t> b, uint64_t at) {
  return (uint64_t{b[at]} << 8) | b[at + 1];
}

ServerName invalid() { return ServerName{{}, std::string(kErrInvalidTLS)}; }

}  // namespace

std::optional<uint16_t> ParseTLSRecordHeader(std::span<const uint8_t, kTLSRecordHeaderSize> header) {
  if (header[0] != kContentTypeHandshake) return std::nullopt;
  // Bytes 1-2 are the version and bytes 3-4 the body length: 16 03 01 02 00 gives 512.
  const uint16_t version = static_cast<uint16_t>((header[1] << 8) | header[2]);
  if (version < 0x0300 || version > 0x0304) return std::nullopt;
  return static_cast<uint16_t>((header[3] << 8) | header[4]);
}

ServerName ParseClientHello(std::span<const uint8_t> handshake) {
  if (handshake.size() < 4 || handshake[0] != kHandshakeClientHello) return invalid();
  // L is the 24-bit body length; bytes past 4 + L are ignored.
  const uint64_t L = (uint64_t{handshake[1]} << 16) | (uint64_t{handshake[2]} << 8) | handshake[3];
  if (handshake.size() < L + 4) return invalid();
  const auto body = handshake.subspan(4, L);

  // Fixed part: legacy version (2) and random (32), then the variable-length fields.
  if (L <= 34) return invalid();
  // S is the session ID length byte; with S = 32 the cipher suite length sits at offset 67.
  const uint64_t S = body[34];
  const uint64_t cAt = 35 + S;
  if (cAt + 2 > L) return invalid();
  const uint64_t C = be16(body, cAt);
  const uint64_t mAt = cAt + 2 + C;
  if (mAt + 1 > L) return invalid();
  const uint64_t M = body[mAt];
  const uint64_t eAt = mAt + 1 + M;
  if (eAt + 2 > L) return invalid();
  const uint64_t E = be16(body, eAt);
  const uint64_t X = eAt + 2;
  if (X + E > L) return invalid();
  const auto ext = body.subspan(X, E);

  ServerName out;
  uint64_t t = 0;
  // Each extension is type (2), length (2), then data; if several server_name extensions appear,
  // the last one's name is kept.
  while (t < E) {
    if (E - t < 4) return invalid();
    const uint64_t type = be16(ext, t);
    const uint64_t n = be16(ext, t + 2);
    const uint64_t next = t + 4 + n;
    if (type != kExtensionServerName) {
      t = next;  // past E ends the walk with the name found so far
      continue;
    }
    // server_name: list length (2, not consulted), name type (1), name length (2), name.
    if (t + 6 >= E) return invalid();
    if (ext[t + 6] != kNameTypeHostName) return invalid();
    if (t + 9 > E) return invalid();
    const uint64_t m = be16(ext, t + 7);
    if (t + 9 + m > E) return invalid();
    const auto raw = ext.subspan(t + 9, m);
    out.name = LowerName(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    t = t + 9 + m;
  }
  return out;
}

}  // namespace fg::inspect
