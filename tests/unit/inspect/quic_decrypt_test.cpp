/*
 * Tests QUIC Initial packet protection: DecryptQUICPayload removes header protection and the AEAD
 * from a client Initial, given the offset of the packet number, and ProtectQUICInitial does the
 * reverse. Known answers come from the RFC 9001 sample packet and from key, iv and hp values for
 * each supported version. HKDF, per-version key derivation and the AES-GCM AEAD are also checked
 * on their own. Further cases require unlisted versions, altered or extra bytes and bad offsets to
 * give an error with empty plaintext, and the input packet to stay unchanged.
 */
#include "inspect/quic_decrypt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "hello_builder.hpp"
#include "inspect/qtls.hpp"
#include "rfc9001_vectors.hpp"

namespace fg::inspect {
namespace {

using namespace fg::inspect::testing;

Bytes RFCPayload() {
  Bytes payload = Hex(kRFC9001CryptoFrame);
  // The sample's payload is its CRYPTO frame zero-padded to 1162 bytes, which both decryption and
  // protection compare against.
  payload.resize(1162, 0);
  return payload;
}

TEST(QUICDecrypt, RFC9001ClientInitialYieldsItsPublishedPayload) {
  const Bytes packet = Hex(kRFC9001ProtectedPacket);
  const Bytes copy = packet;
  const DecryptResult r = DecryptQUICPayload(packet, kRFC9001PacketNumberOffset);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.plaintext, RFCPayload());
  // Decryption writes only to its own result; the packet buffer is unchanged.
  EXPECT_EQ(packet, copy);
}

TEST(QUICDecrypt, ProtectingTheRFC9001PayloadGivesThePublishedPacket) {
  const auto packet = ProtectQUICInitial(Hex(kRFC9001UnprotectedHeader), RFCPayload());
  ASSERT_TRUE(packet);
  EXPECT_EQ(*packet, Hex(kRFC9001ProtectedPacket));
}

TEST(QUICDecrypt, KeyScheduleMatchesRFC9001) {
  const Bytes dcid = Hex("8394c8f03e515708");
  // Extract with SHA-256 over the fixed value and the DCID must give the published initial secret;
  // expanding it with label "client in", empty context and length 32 must give the client secret.
  const Bytes initial = hkdfExtract(EVP_sha256(), Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"), dcid);
  EXPECT_EQ(initial, Hex(kRFC9001InitialSecret));
  EXPECT_EQ(hkdfExpandLabel(EVP_sha256(), initial, {}, "client in", 32), Hex(kRFC9001ClientSecret));
}

// Client key, iv and hp for the Destination Connection ID 8394c8f03e515708 under each version's
// salt and labels (version 1 and draft 29 as published with those drafts).
TEST(QUICDecrypt, EveryVersionUsesItsOwnSaltAndLabels) {
  struct Case {
    uint32_t version;
    std::string_view key, iv, hp;
  };
  const Case v1{1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"};
  const Case d29{0, "175257a31eb09dea9366d8bb79ad80ba", "6b26114b9cba2b63a9e8dd4f", "9ddd12c994c0698b89374a9c077a3077"};
  const Case d23{0, "af7fd7efebd21878ff66811248983694", "8681359410a70bb9c92f0420", "a980b8b4fb7d9fbc13e814c23164253d"};
  const Case d21{0, "07863d9c083786bc86766ce0d02bf93f", "fb33da41a8f297d482df670e", "48dbcf44e335508f7f23fb2c3790a37c"};
  const Case d17{0, "98b0d7e5e7a402c67c33f350fa65ea54", "19e94387805eb0b46c03a788", "0edd982a6ac527f2eddcbb7348dea5d7"};
  // as gives another version number the same expected keys as a draft that shares its salt and
  // labels; the zero versions in the base cases are never looked up themselves.
  auto as = [](uint32_t v, const Case& c) { return Case{v, c.key, c.iv, c.hp}; };
  const Case cases[] = {
      v1, as(0xff000021, v1), as(0xff000022, v1),
      as(0xff00001d, d29), as(0xff000020, d29),
      as(0xff000017, d23), as(0xff00001c, d23),
      as(0xff000015, d21), as(0xff000016, d21),
      as(0xff000011, d17), as(0xff000014, d17),
      {0x709a50c4, "95df2be2e8d549c82e996fc9339f4563", "ea5e3c95f933db14b7020ad8", "091efb735702447d07908f6501845794"},
      {0x51303530, "348cb426373281cfaec63f5b609350e7", "4b9cf5c4a378544aed414625", "609d47aa6b7fab4705068781528143f7"},
      {0x54303530, "80ab8e0313d2c851aaff5405824a916a", "aedd2abe20b9eff2116e4429", "d3a731204b1c81e9644f91bd062633a9"},
      {0x54303531, "e66b805440a16d39f1889b2726d1cc5c", "efdd37eda34f2f7080bb140c", "34ebf45dc367d3502a9fe09cfd3fd9f6"},
  };
  for (const auto& c : cases) {
    const QUICVersionInfo* info = LookupQUICVersion(c.version);
    ASSERT_NE(info, nullptr) << std::hex << c.version;
    const QUICInitialKeys k = deriveInitialKeys(*info, Hex("8394c8f03e515708"));
    EXPECT_EQ(Bytes(k.key.begin(), k.key.end()), Hex(c.key)) << std::hex << c.version;
    EXPECT_EQ(Bytes(k.iv.begin(), k.iv.end()), Hex(c.iv)) << std::hex << c.version;
    EXPECT_EQ(Bytes(k.hp.begin(), k.hp.end()), Hex(c.hp)) << std::hex << c.version;
  }
}

TEST(QUICDecrypt, PacketsOfEachVersionRoundTrip) {
  const Bytes frames = CryptoFrame(0, ClientHelloFor("example.com"));
  for (uint32_t version : {0x00000001u, 0xff00001du, 0xff000011u, 0xff000018u, 0xff000015u, 0x709a50c4u,
                           0x51303530u, 0x54303530u, 0x54303531u}) {
    InitialOptions o;
    o.version = version;
    const Bytes packet = Initial(frames, o);
    ASSERT_FALSE(packet.empty());
    // Offset 20 for the builder's default header: 1 flags + 4 version + 1 + 8 DCID + 1 SCID length
    // + 1 token length + 4 Length.
    const DecryptResult r = DecryptQUICPayload(packet, 20);  // flags, version, DCID, SCID, token, Length
    ASSERT_FALSE(r.error) << std::hex << version << ": " << *r.error;
    // The plaintext is the frames followed by padding, so only its prefix is compared.
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), r.plaintext.begin())) << std::hex << version;
  }
}

TEST(QUICDecrypt, UnlistedVersionsAreRefused) {
  Bytes packet = Hex(kRFC9001ProtectedPacket);
  // Each value is written over bytes 1 to 4 in turn and must be refused as unsupported, with empty
  // plaintext.
  for (uint32_t version : {0x6b3343cfu, 0xff000010u, 0xff000023u, 0x00000002u, 0u}) {
    packet[1] = static_cast<uint8_t>(version >> 24);
    packet[2] = static_cast<uint8_t>(version >> 16);
    packet[3] = static_cast<uint8_t>(version >> 8);
    packet[4] = static_cast<uint8_t>(version);
    const DecryptResult r = DecryptQUICPayload(packet, kRFC9001PacketNumberOffset);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, kErrUnsupportedVersion);
    EXPECT_TRUE(r.plaintext.empty());
  }
}

TEST(QUICDecrypt, ShortPacketNumbersDecrypt) {
  const Bytes frames = CryptoFrame(0, ClientHelloFor("example.com"));
  for (int pnLength : {1, 2, 3, 4}) {
    InitialOptions o;
    o.pnLength = pnLength;
    o.packetNumber = 0x01020304;
    o.dcid = {};  // an empty connection ID is allowed too
    const Bytes packet = Initial(frames, o);
    const Bytes copy = packet;
    // With empty DCID, SCID and token the packet number starts at 12: 1 flags + 4 version + 1 DCID
    // length + 1 SCID length + 1 token length + 4 Length.
    const DecryptResult r = DecryptQUICPayload(packet, 1 + 4 + 1 + 1 + 1 + 4);
    ASSERT_FALSE(r.error) << pnLength << ": " << *r.error;
    // The plaintext excludes the 12-byte header, the pnLength packet number bytes and the 16-byte
    // tag.
    EXPECT_EQ(r.plaintext.size(), packet.size() - (12 + pnLength) - 16);
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), r.plaintext.begin()));
    EXPECT_EQ(packet, copy);
  }
}

TEST(QUICDecrypt, DamagedOrExtendedPacketsFailAuthentication) {
  const Bytes good = Hex(kRFC9001ProtectedPacket);
  // A trailing byte, a coalesced Handshake packet, one flipped ciphertext bit and a changed first
  // DCID byte, which changes the derived keys, must each fail authentication.
  Bytes trailing = good;
  Append(trailing, Hex("00"));
  Bytes coalesced = good;
  Append(coalesced, Initial(CryptoFrame(0, Hex("0100")), InitialOptions().Type(2).Size(60)));
  Bytes flipped = good;
  flipped[600] ^= 1;
  Bytes otherDCID = good;
  otherDCID[6] ^= 1;
  for (const Bytes& p : {trailing, coalesced, flipped, otherDCID}) {
    const DecryptResult r = DecryptQUICPayload(p, kRFC9001PacketNumberOffset);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, kErrAuthFailed);
    EXPECT_TRUE(r.plaintext.empty());
  }
}

TEST(QUICDecrypt, TooShortOrMisplacedFieldsAreErrors) {
  const Bytes good = Hex(kRFC9001ProtectedPacket);
  // The sample starts 4 bytes after the offset and is 16 long: with offset 18, 37 bytes is one
  // short of 38, and offset size-19 needs size+1 bytes.
  const std::pair<Bytes, int64_t> cases[] = {
      {{}, 0},
      {Hex("c000000001"), 18},
      {Hex("c0000000010aff"), 18},                                   // DCID past the end
      {Bytes(good.begin(), good.begin() + 37), 18},                  // sample cut
      {good, -1},
      {good, static_cast<int64_t>(good.size()) - 19},               // sample runs one byte past
      {good, INT64_MAX},
  };
  for (const auto& [packet, offset] : cases) {
    const DecryptResult r = DecryptQUICPayload(packet, offset);
    EXPECT_TRUE(r.error) << packet.size() << " @" << offset;
  }
}

TEST(QUICDecrypt, AEADSealOpenAndTamper) {
  const Bytes key = Hex("1f369613dd76d5467730efcbe3b1a22d"), iv = Hex("fa044b2f42a3fd3b46fb255c");
  // NonceSize is 8 while the IV given is 12 bytes, and the overhead is the 16-byte tag.
  auto aead = AEADAESGCMTLS13(key, iv);
  EXPECT_EQ(aead.NonceSize(), 8u);
  EXPECT_EQ(aead.Overhead(), 16u);
  const Bytes nonce = Hex("0000000000000002"), ad = Hex("c300000001"), text = Hex("0102030405");
  // Seal appends to the buffer it is given, so the leading 0xaa stays in front of the ciphertext.
  Bytes sealed{0xaa};
  aead.Seal(sealed, nonce, text, ad);
  // One prefix byte, 5 plaintext bytes and the 16-byte tag.
  ASSERT_EQ(sealed.size(), 1 + text.size() + 16);
  const std::span<const uint8_t> ct = std::span<const uint8_t>(sealed).subspan(1);

  Bytes opened{0xbb};
  // Open returns no error on success and appends the plaintext after the existing 0xbb.
  EXPECT_FALSE(aead.Open(opened, nonce, ct, ad));  // the same instance: its IV was restored
  EXPECT_EQ(opened, (Bytes{0xbb, 1, 2, 3, 4, 5}));

  Bytes out{0xcc};
  // A wrong nonce, wrong associated data or a truncated ciphertext each give kErrAuthFailed.
  EXPECT_EQ(aead.Open(out, Hex("0000000000000003"), ct, ad), kErrAuthFailed);
  EXPECT_EQ(aead.Open(out, nonce, ct, Hex("c300000002")), kErrAuthFailed);
  EXPECT_EQ(aead.Open(out, nonce, ct.first(10), ad), kErrAuthFailed);
  // Failed opens leave the output buffer as it was.
  EXPECT_EQ(out, Bytes{0xcc});
}

}  // namespace
}  // namespace fg::inspect
