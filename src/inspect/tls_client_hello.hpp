// Reading the server name from a TLS ClientHello. Pure functions over read-only bytes: they never
// read outside the input and never change it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fg::inspect {

inline constexpr std::string_view kErrNotTLS = "not tls connection";
inline constexpr std::string_view kErrInvalidTLS = "invalid tls packet";

// A server name, or an error (then the name must be ignored). An empty name with no error means
// the ClientHello carries no server_name extension.
struct ServerName {
  std::string name;
  std::optional<std::string> error;
};

inline constexpr size_t kTLSRecordHeaderSize = 5;

// Checks a TLS record header: content type 22 (handshake), version 0x0300..0x0304.
// Returns the record body length, or nullopt when the bytes are not such a header (not-TLS).
std::optional<uint16_t> ParseTLSRecordHeader(std::span<const uint8_t, kTLSRecordHeaderSize> header);

// Parses the handshake message at the start of `handshake` (a record body over TCP, the
// reassembled CRYPTO bytes over QUIC). The name is lower-cased.
ServerName ParseClientHello(std::span<const uint8_t> handshake);

}  // namespace fg::inspect
