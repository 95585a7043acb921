// AEAD packet protection of QUIC (AES-GCM with a fixed IV into which a per-packet nonce is XORed),
// on OpenSSL EVP.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace fg::inspect {

// The authentication error of Open.
inline constexpr std::string_view kErrAuthFailed = "message authentication failed";

// Ends the program with `message`: only for broken invariants (a caller bug or an unusable
// crypto library), never for bad input.
[[noreturn]] void internalError(std::string_view message);

// AES-GCM (12-byte nonce, 16-byte tag) whose nonce is the 12-byte IV `nonceMask` with a per-packet
// nonce of at most 8 bytes XORed into its bytes 4 to 11. One instance must not be used by two
// threads at once.
class xorNonceAEAD {
 public:
  xorNonceAEAD(const EVP_CIPHER* gcm, std::span<const uint8_t> key, std::span<const uint8_t, 12> nonceMask);
  ~xorNonceAEAD();
  xorNonceAEAD(xorNonceAEAD&& other) noexcept;
  xorNonceAEAD& operator=(xorNonceAEAD&&) = delete;
  xorNonceAEAD(const xorNonceAEAD&) = delete;
  xorNonceAEAD& operator=(const xorNonceAEAD&) = delete;

  static constexpr size_t NonceSize() { return 8; }
  // Decrypts and authenticates `ciphertext` (its last 16 bytes are the tag) with `additionalData`
  // and appends the plaintext to `dst`. On failure `dst` is left as it was and kErrAuthFailed is
  // returned.
  std::optional<std::string_view> Open(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> ciphertext,
                                       std::span<const uint8_t> additionalData);
  static constexpr size_t Overhead() { return 16; }
  // Encrypts `plaintext` and appends the ciphertext and its 16-byte tag to `dst`.
  void Seal(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
            std::span<const uint8_t> additionalData);

 private:
  // Puts IV XOR nonce into nonceMask, runs `f`, and restores the IV.
  template <class F>
  auto withNonce(std::span<const uint8_t> nonce, F&& f);

  std::array<uint8_t, 12> nonceMask{};
  EVP_CIPHER_CTX* aead = nullptr;  // AES-GCM keyed once; the nonce is set per call
};

// Builds an xorNonceAEAD over AES-GCM (key of 16, 24 or 32 bytes). A mask that is not exactly
// 12 bytes, or another key size, is an internal error.
xorNonceAEAD AEADAESGCMTLS13(std::span<const uint8_t> key, std::span<const uint8_t> nonceMask);

}  // namespace fg::inspect
