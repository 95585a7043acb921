/*
 * Provides QUIC's AES-GCM packet protection on OpenSSL EVP. AEADAESGCMTLS13 checks the IV and key
 * sizes, picks one of the process-wide fetched ciphers and builds an xorNonceAEAD. That object
 * keys a single EVP context once; Open and Seal then set only the per-packet nonce, which
 * withNonce XORs into the IV and removes again afterwards. A thread_local spare AES-128-GCM
 * context passes from a destroyed instance to the next one built on the same thread. Broken
 * invariants end the process through internalError.
 */
#include "inspect/qtls.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace fg::inspect {
namespace {

// Maps the key length to a cipher and returns nullptr for any other length; callers treat nullptr
// as an internal error.
const EVP_CIPHER* gcmCipher(size_t keyLen) {
  // Fetched once; fetched algorithms are immutable and safe to share between threads.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (keyLen) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: return nullptr;
  }
}

// EVP takes int lengths, so a larger size aborts instead of being truncated.
int toInt(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) internalError("tls: internal error: AEAD input too large");
  return static_cast<int>(n);
}

}  // namespace

// Writes the message and newline in a single write to stderr, ignores the result, then aborts.
void internalError(std::string_view message) {
  std::string line(message);
  line += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

// Each thread keeps one AES-128-GCM context of a finished AEAD for the next one, which then only
// sets its key: creating a cipher context costs more than decrypting a whole Initial packet.
// (The keys handled here are the Initial keys anyone can derive; the spare keeps the last one.)
namespace {
// The destructor frees a context still parked when the thread exits.
struct SpareContext {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~SpareContext() { EVP_CIPHER_CTX_free(ctx); }
};
thread_local SpareContext spareGCM128;
}  // namespace

xorNonceAEAD::xorNonceAEAD(const EVP_CIPHER* gcm, std::span<const uint8_t> key,
                           std::span<const uint8_t, 12> mask) {
  std::copy(mask.begin(), mask.end(), nonceMask.begin());
  // A reused context already carries AES-128-GCM, so a null cipher sets only the key.
  // std::exchange empties the spare so no two instances share it.
  if (gcm == gcmCipher(16) && spareGCM128.ctx != nullptr) {
    aead = std::exchange(spareGCM128.ctx, nullptr);
    if (EVP_CipherInit_ex2(aead, nullptr, key.data(), nullptr, 1, nullptr) == 1) return;
    internalError("tls: internal error: cannot create AES-GCM");
  }
  aead = EVP_CIPHER_CTX_new();
  if (gcm == nullptr || aead == nullptr || EVP_CipherInit_ex2(aead, gcm, key.data(), nullptr, 1, nullptr) != 1)
    internalError("tls: internal error: cannot create AES-GCM");
}

xorNonceAEAD::~xorNonceAEAD() {
  // A moved-from instance has a null aead and does nothing. Only an AES-128-GCM context is parked,
  // and only into an empty slot; any other context is freed.
  if (aead != nullptr && spareGCM128.ctx == nullptr && EVP_CIPHER_CTX_get0_cipher(aead) == gcmCipher(16)) {
    spareGCM128.ctx = aead;
    return;
  }
  EVP_CIPHER_CTX_free(aead);
}

// Nulling other.aead stops the source's destructor from freeing or parking the context now owned
// here.
xorNonceAEAD::xorNonceAEAD(xorNonceAEAD&& other) noexcept : nonceMask(other.nonceMask), aead(other.aead) {
  other.aead = nullptr;
}

// The nonce is XORed into bytes 4 onward, so an 8-byte nonce ending in 01 flips the low bit of
// byte 11. The second XOR undoes the first, which leaves the IV intact for the next call.
template <class F>
auto xorNonceAEAD::withNonce(std::span<const uint8_t> nonce, F&& f) {
  if (nonce.size() > NonceSize()) internalError("tls: internal error: nonce too long");
  for (size_t i = 0; i < nonce.size(); ++i) nonceMask[4 + i] ^= nonce[i];
  auto result = f();
  for (size_t i = 0; i < nonce.size(); ++i) nonceMask[4 + i] ^= nonce[i];
  return result;
}

std::optional<std::string_view> xorNonceAEAD::Open(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce,
                                                   std::span<const uint8_t> ciphertext,
                                                   std::span<const uint8_t> additionalData) {
  // Input shorter than the 16-byte tag fails before dst is touched.
  if (ciphertext.size() < Overhead()) return kErrAuthFailed;
  const size_t textLen = ciphertext.size() - Overhead();
  const size_t start = dst.size();
  // Space is reserved before decrypting. GCM's final step adds no bytes, so the plaintext is
  // exactly textLen.
  dst.resize(start + textLen);
  const bool ok = withNonce(nonce, [&] {
    int len = 0;
    uint8_t tag[16];
    std::copy(ciphertext.end() - 16, ciphertext.end(), tag);
    // Order matters: the nonce is set with the key kept, then the AAD is fed with no output, then
    // the ciphertext, and the tag is set before Final verifies it. The tag is copied to a local
    // because the ctrl call takes a mutable pointer.
    return EVP_DecryptInit_ex2(aead, nullptr, nullptr, nonceMask.data(), nullptr) == 1 &&
           EVP_DecryptUpdate(aead, nullptr, &len, additionalData.data(), toInt(additionalData.size())) == 1 &&
           EVP_DecryptUpdate(aead, dst.data() + start, &len, ciphertext.data(), toInt(textLen)) == 1 &&
           EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
           EVP_DecryptFinal_ex(aead, dst.data() + start + len, &len) == 1;
  });
  if (!ok) {
    // Drops any plaintext already written so dst is as it was.
    dst.resize(start);
    return kErrAuthFailed;
  }
  return std::nullopt;
}

void xorNonceAEAD::Seal(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                        std::span<const uint8_t> additionalData) {
  const size_t start = dst.size();
  // dst grows by the plaintext plus 16; for example, 100 bytes of plaintext append 116. The tag is
  // read after Final into the bytes just after the ciphertext.
  dst.resize(start + plaintext.size() + Overhead());
  const bool ok = withNonce(nonce, [&] {
    int len = 0;
    return EVP_EncryptInit_ex2(aead, nullptr, nullptr, nonceMask.data(), nullptr) == 1 &&
           EVP_EncryptUpdate(aead, nullptr, &len, additionalData.data(), toInt(additionalData.size())) == 1 &&
           EVP_EncryptUpdate(aead, dst.data() + start, &len, plaintext.data(), toInt(plaintext.size())) == 1 &&
           EVP_EncryptFinal_ex(aead, dst.data() + start + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_GET_TAG, 16, dst.data() + start + plaintext.size()) == 1;
  });
  // Encryption failing is not an input error, so it aborts.
  if (!ok) internalError("tls: internal error: AES-GCM seal failed");
}

xorNonceAEAD AEADAESGCMTLS13(std::span<const uint8_t> key, std::span<const uint8_t> nonceMask) {
  if (nonceMask.size() != 12) internalError("tls: internal error: wrong nonce length");
  const EVP_CIPHER* gcm = gcmCipher(key.size());
  if (gcm == nullptr) internalError("tls: internal error: wrong AES key length");
  // first<12>() is only reached after the size check, which makes the fixed-extent span valid.
  return xorNonceAEAD(gcm, key, nonceMask.first<12>());
}

}  // namespace fg::inspect
