/*
 * Derives the client Initial keys of an accepted QUIC version from a Destination Connection ID,
 * then removes or applies Initial packet protection with them. A version number picks one table
 * entry (salt and labels). HKDF-Extract of the salt and DCID gives the initial secret,
 * Expand-Label turns that into the client secret, and the client secret yields key, iv and hp.
 * Header protection is an AES-128-ECB mask over a 16-byte ciphertext sample, and the payload is
 * AES-GCM with the unmasked header as associated data. HMAC and AES contexts are thread_local and
 * reused across calls, so each thread re-keys its own and no thread touches another's.
 */
#include "inspect/quic_decrypt.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <algorithm>
#include <functional>
#include <string>

#include "inspect/qtls.hpp"

namespace fg::inspect {
namespace {

// The accepted versions' initial salts and labels; LookupQUICVersion maps version numbers here.
enum VersionGroup { kV1, kD29, kD23, kD21, kD17, kV2Draft, kGQ050, kGT050, kGT051, kVersionGroups };
// One entry per VersionGroup, in the enum's order, because entries are addressed by those names;
// each salt is 20 bytes and the three labels feed Expand-Label.
constexpr QUICVersionInfo kVersionTable[kVersionGroups] = {
    {{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
     "quic key", "quic iv", "quic hp"},  // version 1, drafts 33 and 34
    {{0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
      0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
     "quic key", "quic iv", "quic hp"},  // drafts 29 to 32
    {{0xc3, 0xee, 0xf7, 0x12, 0xc7, 0x2e, 0xbb, 0x5a, 0x11, 0xa7,
      0xd2, 0x43, 0x2b, 0xb4, 0x63, 0x65, 0xbe, 0xf9, 0xf5, 0x02},
     "quic key", "quic iv", "quic hp"},  // drafts 23 to 28
    {{0x7f, 0xbc, 0xdb, 0x0e, 0x7c, 0x66, 0xbb, 0xe9, 0x19, 0x3a,
      0x96, 0xcd, 0x21, 0x51, 0x9e, 0xbd, 0x7a, 0x02, 0x64, 0x4a},
     "quic key", "quic iv", "quic hp"},  // drafts 21 and 22
    {{0xef, 0x4f, 0xb0, 0xab, 0xb4, 0x74, 0x70, 0xc4, 0x1b, 0xef,
      0xcf, 0x80, 0x31, 0x33, 0x4f, 0xae, 0x48, 0x5e, 0x09, 0xa0},
     "quic key", "quic iv", "quic hp"},  // drafts 17 to 20
    {{0xa7, 0x07, 0xc2, 0x03, 0xa5, 0x9b, 0x47, 0x18, 0x4a, 0x1d,
      0x62, 0xca, 0x57, 0x04, 0x06, 0xea, 0x7a, 0xe3, 0xe5, 0xd3},
     "quicv2 key", "quicv2 iv", "quicv2 hp"},  // version 2 draft 0x709a50c4
    {{0x50, 0x45, 0x74, 0xef, 0xd0, 0x66, 0xfe, 0x2f, 0x9d, 0x94,
      0x5c, 0xfc, 0xdb, 0xd3, 0xa7, 0xf0, 0xd3, 0xb5, 0x6b, 0x45},
     "quic key", "quic iv", "quic hp"},  // Q050
    {{0x7f, 0xf5, 0x79, 0xe5, 0xac, 0xd0, 0x72, 0x91, 0x55, 0x80,
      0x30, 0x4c, 0x43, 0xa2, 0x36, 0x7c, 0x60, 0x48, 0x83, 0x10},
     "quic key", "quic iv", "quic hp"},  // T050
    {{0x7a, 0x4e, 0xde, 0xf4, 0xe7, 0xcc, 0xee, 0x5f, 0xa4, 0x50,
      0x6c, 0x19, 0x12, 0x4f, 0xc8, 0xcc, 0xda, 0x6e, 0x03, 0x3d},
     "quic key", "quic iv", "quic hp"},  // T051
};

// Every HMAC or HKDF setup failure below reports this one text through internalError.
constexpr std::string_view kErrExpandLabel = "quic: HKDF-Expand-Label invocation failed unexpectedly";
constexpr std::string_view kErrBadOffset = "invalid packet number offset";

// Fetched once per process on the first call; it is nullptr if no provider has the algorithm,
// which headerProtectionMask and deriveInitialKeys check.
const EVP_CIPHER* aesECB() {
  static EVP_CIPHER* const ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return ecb;
}

const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// HMAC (EVP_MAC) for HKDF (RFC 5869). Key() sets the key once and every Sum() restarts from it,
// so deriving the key, iv and hp from one secret keys HMAC once. Instances are per thread (see
// Hmacs) and used from start to end of one function, never interleaved.
class Hmac {
 public:
  Hmac() = default;
  // Owns ctx_, so copying is deleted and the context is freed exactly once.
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  ~Hmac() { EVP_MAC_CTX_free(ctx_); }

  bool Keyed() const { return md_ != nullptr; }

  // Creates the context on first use, then re-initialises it with `key`; the digest parameter is
  // passed only when it differs from the last one, so re-keying with the same hash skips the
  // digest lookup.
  void Key(const EVP_MD* md, std::span<const uint8_t> key) {
    if (ctx_ == nullptr) {
      static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (mac == nullptr || (ctx_ = EVP_MAC_CTX_new(mac)) == nullptr) internalError(kErrExpandLabel);
    }
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
    if (md != md_) {
      params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0);
      // Cleared until the init below succeeds, so Keyed() never reports a digest that was not set.
      md_ = nullptr;
    }
    // A non-null pointer for an empty key, because EVP_MAC_init reads a null key as keep the
    // previous key (which Sum relies on); an empty salt or secret must become a zero-length key
    // instead.
    static const uint8_t empty = 0;
    if (EVP_MAC_init(ctx_, key.empty() ? &empty : key.data(), key.size(), params) != 1) internalError(kErrExpandLabel);
    md_ = md;
    // Size() is the HMAC output length, 32 with SHA-256; Sum checks each result against it.
    size_ = static_cast<size_t>(EVP_MD_get_size(md));
  }

  size_t Size() const { return size_; }

  // HMAC of the concatenation of `parts` under the last key; writes Size() bytes to `out`.
  void Sum(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
    size_t len = 0;
    // A null key restarts the MAC with the key set by Key(); any failed step skips the rest and
    // ends in internalError, as does an output of the wrong length.
    bool ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;
    // Empty parts are skipped, so the first expand round's empty T(0) feeds nothing.
    for (const auto& part : parts) ok = ok && (part.empty() || EVP_MAC_update(ctx_, part.data(), part.size()) == 1);
    if (!ok || EVP_MAC_final(ctx_, out, &len, EVP_MAX_MD_SIZE) != 1 || len != size_) internalError(kErrExpandLabel);
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  const EVP_MD* md_ = nullptr;
  size_t size_ = 0;
};

// This thread's HMAC contexts: one for any key, and one per version keyed with its initial salt
// on first use (the extract step of every Initial key derivation starts from it).
struct Hmacs {
  Hmac any;
  // Indexed by VersionGroup; each is keyed with that version's salt on its first use in
  // deriveInitialKeys and afterwards only restarted.
  Hmac salted[kVersionGroups];
};

Hmacs& hmacs() {
  // thread_local, so each thread has its own contexts and concurrent derivations never share one.
  thread_local Hmacs h;
  return h;
}

// HKDF-Expand with the pseudorandom key already set in `h`.
void expandKeyed(Hmac& h, std::span<const uint8_t> info, std::span<uint8_t> out) {
  const size_t n = h.Size();
  // The one-byte counter caps the output at 255 hash lengths, 8160 bytes with SHA-256.
  if (out.size() > 255 * n) internalError(kErrExpandLabel);
  uint8_t t[EVP_MAX_MD_SIZE];
  size_t tLength = 0;
  // T(i) = HMAC(T(i-1) | info | i), written over t each round and copied out until out is full.
  // For a 12-byte iv with SHA-256 one round runs and only its first 12 bytes are kept.
  for (size_t done = 0, i = 1; done < out.size(); ++i) {
    const uint8_t counter = static_cast<uint8_t>(i);
    h.Sum({std::span<const uint8_t>(t, tLength), info, std::span<const uint8_t>(&counter, 1)}, t);
    // From the second round on, the previous block's n bytes lead the input.
    tLength = n;
    const size_t take = std::min(n, out.size() - done);
    std::copy(t, t + take, out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
  }
}

// The HkdfLabel structure of RFC 8446 section 7.1; returns its length.
size_t hkdfLabel(std::string_view label, std::span<const uint8_t> context, size_t length, uint8_t* info) {
  // Layout: output length (2 bytes, big-endian), label length (1), the prefix plus label, context
  // length (1), context. For "quic key", no context and length 16: 00 10, 0e, the 14 label bytes,
  // 00, giving 18 bytes.
  constexpr std::string_view kPrefix = "tls13 ";
  // Each length must fit its field; kMaxHkdfLabel sizes the caller's buffer for the largest
  // allowed case.
  if (length > 0xffff || kPrefix.size() + label.size() > 255 || context.size() > 255) internalError(kErrExpandLabel);
  size_t n = 0;
  info[n++] = static_cast<uint8_t>(length >> 8);
  info[n++] = static_cast<uint8_t>(length);
  info[n++] = static_cast<uint8_t>(kPrefix.size() + label.size());
  n = std::copy(kPrefix.begin(), kPrefix.end(), info + n) - info;
  n = std::copy(label.begin(), label.end(), info + n) - info;
  info[n++] = static_cast<uint8_t>(context.size());
  n = std::copy(context.begin(), context.end(), info + n) - info;
  return n;
}

// Two length bytes, the label length byte and up to 255 label bytes, the context length byte and
// up to 255 context bytes.
constexpr size_t kMaxHkdfLabel = 2 + 1 + 255 + 1 + 255;

// Expand-Label with the secret already set as the key of `h`.
void expandLabelKeyed(Hmac& h, std::span<const uint8_t> context, std::string_view label, std::span<uint8_t> out) {
  uint8_t info[kMaxHkdfLabel];
  const size_t n = hkdfLabel(label, context, out.size(), info);
  expandKeyed(h, std::span<const uint8_t>(info, n), out);
}

// HKDF-Extract: HMAC keyed with the salt over the input keying material; writes one hash length to
// out and leaves `h` keyed with the salt.
void extractInto(Hmac& h, const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 uint8_t* out) {
  const uint8_t zeros[EVP_MAX_MD_SIZE] = {};
  // An empty salt is replaced by hash-length zero bytes, as HKDF defines.
  h.Key(md, salt.empty() ? std::span<const uint8_t>(zeros, static_cast<size_t>(EVP_MD_get_size(md))) : salt);
  h.Sum({ikm}, out);
}

// No bounds check here: every caller has already checked that at + 4 bytes exist.
uint32_t readBE32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

DecryptResult fail(std::string_view e) { return DecryptResult{{}, std::string(e)}; }

// Version, and the Destination Connection ID of a long header; error text or nullptr.
struct LongHeaderStart {
  const QUICVersionInfo* info = nullptr;
  std::span<const uint8_t> dcid;
  std::string_view error;
};

// Reads byte 5 as the DCID length and the DCID after it; the first byte is not examined. Example:
// byte 5 = 8 needs at least 14 bytes, otherwise kErrPacketTooShort.
LongHeaderStart readLongHeaderStart(std::span<const uint8_t> packet) {
  if (packet.size() < 6) return {nullptr, {}, kErrPacketTooShort};
  const QUICVersionInfo* info = LookupQUICVersion(readBE32(packet, 1));
  if (info == nullptr) return {nullptr, {}, kErrUnsupportedVersion};
  const size_t d = packet[5];
  if (packet.size() < 6 + d) return {nullptr, {}, kErrPacketTooShort};
  return {info, packet.subspan(6, d), {}};
}

}  // namespace

// Each accepted number or range maps to the table entry whose salt and labels it uses; several
// numbers share an entry, and any other value yields nullptr.
const QUICVersionInfo* LookupQUICVersion(uint32_t v) {
  if (v == kQUICVersion1 || v == 0xff000021 || v == 0xff000022) return &kVersionTable[kV1];
  if (v >= 0xff00001d && v <= 0xff000020) return &kVersionTable[kD29];
  if (v >= 0xff000017 && v <= 0xff00001c) return &kVersionTable[kD23];
  if (v == 0xff000015 || v == 0xff000016) return &kVersionTable[kD21];
  if (v >= 0xff000011 && v <= 0xff000014) return &kVersionTable[kD17];
  if (v == kQUICVersion2Draft) return &kVersionTable[kV2Draft];
  if (v == kQUICVersionQ050) return &kVersionTable[kGQ050];
  if (v == kQUICVersionT050) return &kVersionTable[kGT050];
  if (v == kQUICVersionT051) return &kVersionTable[kGT051];
  return nullptr;
}

// Uses this thread's shared context and re-keys it with `secret`, so the context stays keyed with
// it until the next caller re-keys it.
std::vector<uint8_t> hkdfExpandLabel(const EVP_MD* hash, std::span<const uint8_t> secret,
                                     std::span<const uint8_t> context, std::string_view label, size_t length) {
  std::vector<uint8_t> out(length);
  Hmac& h = hmacs().any;
  h.Key(hash, secret);
  expandLabelKeyed(h, context, label, out);
  return out;
}

// The output is one hash length; an empty salt becomes zeros in extractInto.
std::vector<uint8_t> hkdfExtract(const EVP_MD* hash, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(hash)));
  extractInto(hmacs().any, hash, salt, ikm, out.data());
  return out;
}

QUICInitialKeys deriveInitialKeys(const QUICVersionInfo& info, std::span<const uint8_t> dcid) {
  // All Initial key derivation uses SHA-256; without it derivation stops in internalError.
  const EVP_MD* md = sha256();
  if (md == nullptr) internalError(kErrExpandLabel);
  Hmacs& all = hmacs();
  Hmac& h = all.any;
  uint8_t initialSecret[32];
  // std::less orders any two pointers, so this also holds for an entry from elsewhere.
  if (!std::less<const QUICVersionInfo*>{}(&info, kVersionTable) &&
      std::less<const QUICVersionInfo*>{}(&info, kVersionTable + kVersionGroups)) {
    // For a table entry the cached HMAC, already keyed with that version's salt, turns the extract
    // into one Sum over the DCID; the else branch does a full extract for any other
    // QUICVersionInfo.
    Hmac& salted = all.salted[&info - kVersionTable];
    if (!salted.Keyed()) salted.Key(md, info.salt);
    salted.Sum({dcid}, initialSecret);
  } else {
    extractInto(h, md, info.salt, dcid, initialSecret);
  }
  uint8_t clientSecret[32];
  // The client secret is Expand-Label(initial secret, "client in", 32).
  h.Key(md, initialSecret);
  expandLabelKeyed(h, {}, "client in", clientSecret);
  QUICInitialKeys keys;
  // Keyed once with the client secret for all three outputs, whose lengths (16, 12, 16) come from
  // the arrays in QUICInitialKeys.
  h.Key(md, clientSecret);
  expandLabelKeyed(h, {}, info.keyLabel, keys.key);
  expandLabelKeyed(h, {}, info.ivLabel, keys.iv);
  expandLabelKeyed(h, {}, info.hpLabel, keys.hp);
  return keys;
}

// One AES block of the sample under hp; with padding off, encrypting exactly 16 bytes yields
// exactly 16.
std::array<uint8_t, 16> headerProtectionMask(std::span<const uint8_t, 16> hp, std::span<const uint8_t, 16> sample) {
  // One AES-128-ECB context per thread: set up once, then only re-keyed.
  struct Ctx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    bool ready = false;
    ~Ctx() { EVP_CIPHER_CTX_free(p); }
  };
  thread_local Ctx ctx;
  // Appends the first queued OpenSSL error text to the message when one is queued.
  const auto cannotCreate = [] {
    char text[256] = "no AES-128-ECB";
    if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
    internalError(std::string("error creating new AES cipher: ") + text);
  };
  // The first use on this thread binds the cipher and turns padding off; later calls only set the
  // key, which keeps those settings.
  if (!ctx.ready) {
    if (ctx.p == nullptr || aesECB() == nullptr || EVP_EncryptInit_ex2(ctx.p, aesECB(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.p, 0) != 1)
      cannotCreate();
    ctx.ready = true;
  }
  if (EVP_EncryptInit_ex2(ctx.p, nullptr, hp.data(), nullptr, nullptr) != 1) cannotCreate();
  std::array<uint8_t, 16> mask{};
  int len = 0;
  if (EVP_EncryptUpdate(ctx.p, mask.data(), &len, sample.data(), 16) != 1 || len != 16)
    internalError("error creating new AES cipher: AES-128-ECB failed");
  return mask;
}

// Removes header protection, then opens the payload. The sample starts at pnOffset + 4 whatever
// the packet number length, so 20 bytes from pnOffset must exist: pnOffset 18 needs at least 38
// bytes.
DecryptResult decryptInitialPacket(const QUICInitialKeys& keys, std::span<const uint8_t> packet, int64_t pnOffset) {
  if (pnOffset < 0) return fail(kErrBadOffset);
  const uint64_t off = static_cast<uint64_t>(pnOffset);
  if (packet.empty() || off + 20 > packet.size()) return fail(kErrPacketTooShort);

  const auto mask = headerProtectionMask(keys.hp, packet.subspan(off + 4).first<16>());
  // Only the low four bits of the first byte are masked (long header); its two lowest bits then
  // give the packet number length, 1 to 4 bytes.
  const uint8_t first = packet[0] ^ (mask[0] & 0x0f);
  const size_t pnLen = (first & 0x03) + 1;
  // P, where the payload starts, is at most off + 4, inside the length already checked.
  const size_t P = off + pnLen;

  // The unprotected header is the associated data; the payload after it is used as received.
  std::vector<uint8_t> header(packet.begin(), packet.begin() + P);
  header[0] = first;
  // The packet number is taken as carried, big-endian, from the unmasked bytes: for 01 2c it is
  // 300 and the nonce ends 00 00 01 2c.
  uint32_t pn = 0;
  for (size_t i = 0; i < pnLen; ++i) {
    header[off + i] ^= mask[1 + i];
    pn = (pn << 8) | header[off + i];
  }
  const uint8_t nonce[8] = {0, 0, 0, 0, static_cast<uint8_t>(pn >> 24), static_cast<uint8_t>(pn >> 16),
                            static_cast<uint8_t>(pn >> 8), static_cast<uint8_t>(pn)};

  DecryptResult out;
  // The payload runs from P to the end of the span, so the caller must cut the span at the
  // packet's end.
  out.plaintext.reserve(packet.size() - P);
  auto aead = AEADAESGCMTLS13(keys.key, keys.iv);
  // Any failure from Open becomes the result's error with an empty plaintext.
  if (auto err = aead.Open(out.plaintext, nonce, packet.subspan(P), header)) return fail(*err);
  return out;
}

// Checks the header and offset before any key work, so short or unsupported packets fail cheaply;
// the keys come from this packet's own version and DCID.
DecryptResult DecryptQUICPayload(std::span<const uint8_t> packet, int64_t pnOffset) {
  const LongHeaderStart h = readLongHeaderStart(packet);
  if (h.info == nullptr) return fail(h.error);
  if (pnOffset < 0) return fail(kErrBadOffset);
  if (static_cast<uint64_t>(pnOffset) + 20 > packet.size()) return fail(kErrPacketTooShort);
  return decryptInitialPacket(deriveInitialKeys(*h.info, h.dcid), packet, pnOffset);
}

// Reads the packet number from the clear header, seals the payload after a copy of the header with
// the header as associated data, then masks with a sample from the sealed bytes; the sample only
// exists after sealing, so that order is required.
std::optional<std::vector<uint8_t>> ProtectQUICInitial(std::span<const uint8_t> header,
                                                        std::span<const uint8_t> payload) {
  const LongHeaderStart h = readLongHeaderStart(header);
  if (h.info == nullptr) return std::nullopt;
  const size_t pnLen = (header[0] & 0x03) + 1;
  if (header.size() < 6 + h.dcid.size() + pnLen) return std::nullopt;
  // The packet number is the header's last pnLen bytes, so off is where it begins.
  const size_t off = header.size() - pnLen;
  // The sample needs 16 bytes starting 4 past off inside the sealed packet, whose length is header
  // plus payload plus the AEAD overhead.
  if (off + 20 > header.size() + payload.size() + xorNonceAEAD::Overhead()) return std::nullopt;

  const QUICInitialKeys keys = deriveInitialKeys(*h.info, h.dcid);
  uint32_t pn = 0;
  for (size_t i = 0; i < pnLen; ++i) pn = (pn << 8) | header[off + i];
  const uint8_t nonce[8] = {0, 0, 0, 0, static_cast<uint8_t>(pn >> 24), static_cast<uint8_t>(pn >> 16),
                            static_cast<uint8_t>(pn >> 8), static_cast<uint8_t>(pn)};

  std::vector<uint8_t> packet(header.begin(), header.end());
  auto aead = AEADAESGCMTLS13(keys.key, keys.iv);
  aead.Seal(packet, nonce, payload, header);
  const auto mask = headerProtectionMask(keys.hp, std::span<const uint8_t>(packet).subspan(off + 4).first<16>());
  packet[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < pnLen; ++i) packet[off + i] ^= mask[1 + i];
  return packet;
}

}  // namespace fg::inspect
