// Removing the protection of a client's QUIC Initial packet with the keys anyone can derive from its
// Destination Connection ID (QUIC version 1, IETF drafts 17 to 34, the version 2 draft 0x709a50c4,
// Google QUIC Q050, T050 and T051). Pure functions: the input packet is never changed.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fg::inspect {

inline constexpr std::string_view kErrUnsupportedVersion = "unsupported version";
inline constexpr std::string_view kErrPacketTooShort = "quic packet too short";

inline constexpr uint32_t kQUICVersion1 = 0x00000001;
inline constexpr uint32_t kQUICVersion2Draft = 0x709a50c4;
inline constexpr uint32_t kQUICVersionQ050 = 0x51303530;
inline constexpr uint32_t kQUICVersionT050 = 0x54303530;
inline constexpr uint32_t kQUICVersionT051 = 0x54303531;

// Initial salt and key/iv/hp labels of one accepted version.
struct QUICVersionInfo {
  std::array<uint8_t, 20> salt;
  std::string_view keyLabel;
  std::string_view ivLabel;
  std::string_view hpLabel;
};

// The parameters of `version`, or nullptr when the version is not accepted.
const QUICVersionInfo* LookupQUICVersion(uint32_t version);

// Client Initial packet protection keys.
struct QUICInitialKeys {
  std::array<uint8_t, 16> key;
  std::array<uint8_t, 12> iv;
  std::array<uint8_t, 16> hp;
};

// initial secret = HKDF-Extract(salt, dcid); client secret = Expand-Label(.., "client in", 32);
// then key, iv and hp with the version's labels.
QUICInitialKeys deriveInitialKeys(const QUICVersionInfo& info, std::span<const uint8_t> dcid);

// TLS 1.3 HKDF-Expand-Label (RFC 8446 section 7.1) with the given hash.
std::vector<uint8_t> hkdfExpandLabel(const EVP_MD* hash, std::span<const uint8_t> secret,
                                     std::span<const uint8_t> context, std::string_view label, size_t length);

// HKDF-Extract with the given hash.
std::vector<uint8_t> hkdfExtract(const EVP_MD* hash, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);

// AES-128 of one 16-byte sample under the header-protection key.
std::array<uint8_t, 16> headerProtectionMask(std::span<const uint8_t, 16> hp, std::span<const uint8_t, 16> sample);

struct DecryptResult {
  std::vector<uint8_t> plaintext;
  std::optional<std::string> error;
};

// Decrypts the payload of the Initial packet `packet` (which runs to the end of the span) whose
// still-protected packet number starts at `pnOffset`. The version comes from bytes 1 to 4.
DecryptResult DecryptQUICPayload(std::span<const uint8_t> packet, int64_t pnOffset);

// The same with keys already derived (all Initial packets of one connection share them).
DecryptResult decryptInitialPacket(const QUICInitialKeys& keys, std::span<const uint8_t> packet, int64_t pnOffset);

// The inverse, used to build packets: `header` is the unprotected long header ending with the
// packet number ((header[0] & 3) + 1 bytes); the result is header + sealed payload with header
// protection applied. nullopt when the version is not accepted or the packet is too short to
// sample.
std::optional<std::vector<uint8_t>> ProtectQUICInitial(std::span<const uint8_t> header,
                                                        std::span<const uint8_t> payload);

}  // namespace fg::inspect
