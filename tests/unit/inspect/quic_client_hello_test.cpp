/*
 * Tests reading the TLS server name from a QUIC client's first datagram with ReadQUIC_ClientHello,
 * and gathering a hello spread over several datagrams with QuicClientHelloAssembler. Datagrams
 * come from the hello_builder helpers and the RFC 9001 sample: IETF and draft versions carry a TLS
 * ClientHello in CRYPTO frames of a protected Initial, while Google QUIC versions carry a CHLO
 * message, either in such Initials or in cleartext STREAM frames. Every single-datagram read goes
 * through Route, which also checks that the input is not written. The assembler is fed datagrams
 * one at a time until it reports Done or Failed, after which Result holds the name or error.
 */
#include "inspect/quic_client_hello.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "hello_builder.hpp"
#include "inspect/qtls.hpp"
#include "rfc9001_vectors.hpp"

namespace fg::inspect {
namespace {

using namespace fg::inspect::testing;
using Status = QuicClientHelloAssembler::Status;

// ReadQUIC_ClientHello, checking that the datagram is left as it was.
ServerName Route(const Bytes& datagram) {
  // The copy is taken before the call so the comparison afterwards shows the reader left the
  // datagram unchanged.
  const Bytes copy = datagram;
  ServerName r = ReadQUIC_ClientHello(datagram);
  EXPECT_EQ(datagram, copy);
  return r;
}

void ExpectName(const ServerName& r, std::string_view name) {
  // The streamed message is only built when the expectation fails, so *r.error is dereferenced
  // only when an error is set.
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.name, name);
}

void ExpectError(const ServerName& r, std::string_view error) {
  // ASSERT leaves the helper before the dereference below when no error was returned.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, error);
}

TEST(QUICClientHello, RFC9001ClientInitialRoutesByItsServerName) {
  ExpectName(Route(Hex(kRFC9001ProtectedPacket)), "example.com");
}

TEST(QUICClientHello, TLSVersionsDecryptAndRoute) {
  for (uint32_t version : {0x00000001u, 0xff000011u, 0xff000014u, 0xff000015u, 0xff000016u, 0xff000017u,
                           0xff00001cu, 0xff00001du, 0xff000020u, 0xff000021u, 0xff000022u, 0x709a50c4u,
                           0x54303530u, 0x54303531u}) {
    // Versions whose top byte is 'T' put the hello in CRYPTO frames of type 0x08 instead of 0x06.
    const bool google = (version >> 24) == 'T';
    InitialOptions o;
    o.version = version;
    // A non-empty SCID and token push the packet number further into the header, so the reader has
    // to parse these fields instead of relying on fixed offsets.
    o.scid = Hex("c0ffee");
    o.token = Hex("0011223344");
    const Bytes frames = CryptoFrame(0, ClientHelloFor("Video.Example.NET"), google ? 0x08 : 0x06);
    SCOPED_TRACE(::testing::Message() << std::hex << version);
    // The name was built in mixed case and comes back lowercased for these TLS-based versions,
    // unlike the CHLO cases below.
    ExpectName(Route(Initial(frames, o)), "video.example.net");
  }
}

TEST(QUICClientHello, Q050DecryptsAndKeepsTheNameAsStored) {
  InitialOptions o;
  o.version = kQUICVersionQ050;
  // Both frames claim offset 0; the first does not begin with a CHLO, so the reader has to go on
  // to the second to find the name.
  Bytes frames = CryptoFrame(0, Hex("0102030405"), 0x08);  // not a CHLO: left out
  Append(frames, CryptoFrame(0, CHLO({{"PAD", "xxxx"}, {"SNI", "Www.Example.COM"}, {"VER", "Q050"}}), 0x08));
  ExpectName(Route(Initial(frames, o)), "Www.Example.COM");
}

TEST(QUICClientHello, CleartextGoogleQUICKeepsTheNameAsStored) {
  // The SNI range starts after the 20-byte PAD value, so the reader has to use the cumulative end
  // offsets in the entry table to slice it.
  const Bytes chlo = CHLO({{"PAD", std::string(20, '-')}, {"SNI", "Mail.Example.ORG"}, {"STK", "token"}});
  for (uint32_t version : {0x51303339u, 0x51303433u, 0x51303434u, 0x51303436u}) {
    // The two zero bytes are PADDING frames ahead of the stream frames.
    Bytes frames{0x00, 0x00};
    Append(frames, StreamFrame(Hex("aabbccdd"), 0x1000, 2));  // a continuation, not a CHLO: skipped
    Append(frames, StreamFrame(chlo));
    SCOPED_TRACE(::testing::Message() << std::hex << version);
    ExpectName(Route(CleartextGoogleQUIC(version, frames)), "Mail.Example.ORG");
  }
}

TEST(QUICClientHello, CHLOEdgeCases) {
  struct Case {
    std::string what;
    Bytes frames;
    std::optional<std::string> name;  // nullopt: an error
  };
  // The CHLO header is 8 bytes and each entry 8 more (4-byte tag, then a 4-byte little-endian end
  // offset), so byte 20 is the low byte of the second entry's end; 2 is below the first entry's
  // end of 4.
  Bytes backwards = CHLO({{"AAAA", "abcd"}, {"SNI", "x"}});
  backwards[8 + 8 + 4] = 2;  // SNI ends before the previous value's end
  Bytes tooManyEntries = CHLO({{"SNI", "a.example"}});
  // Byte 4 is the low byte of the entry count: 200 entries need a 1600-byte table, far more than
  // this message holds.
  tooManyEntries[4] = 200;
  Bytes pastBuffer = CHLO({{"SNI", "a.example"}});
  // Byte 13 is the second byte of the only entry's little-endian end offset, so 0x40 there adds
  // 0x4000 = 16384.
  pastBuffer[8 + 5] = 0x40;  // ends 16 KiB into the values
  // A CHLO without an SNI tag is not an error but an empty name; every nullopt case must fail and
  // also leave the name empty.
  const Case cases[] = {
      {"no CHLO at all", StreamFrame(Hex("00112233445566")), std::nullopt},
      {"no SNI tag", StreamFrame(CHLO({{"VER", "Q043"}})), ""},
      {"last SNI wins", StreamFrame(CHLO({{"SNI", "one"}, {"SNI", "Two"}})), "Two"},
      {"SNI range backwards", StreamFrame(backwards), std::nullopt},
      {"entry table longer than the data", StreamFrame(tooManyEntries), std::nullopt},
      {"SNI range past the buffer", StreamFrame(pastBuffer), std::nullopt},
      {"data past the packet", Hex("a00100ff43484c4f"), std::nullopt},
      {"stream id past the packet", Hex("a3"), std::nullopt},
  };
  for (const auto& c : cases) {
    // With size 0 nothing is padded here; the branches below set the final length to 1200 bytes.
    Bytes packet = CleartextGoogleQUIC(0x51303433, c.frames, 0);
    if (c.what == "data past the packet" || c.what == "stream id past the packet") {
      // These frames must end the datagram: put 1200 bytes of PADDING before them.
      packet = CleartextGoogleQUIC(0x51303433, {}, 0);
      // Zero-filling to 1200 minus the frame length and then appending yields exactly 1200 bytes
      // with the faulty frame last, so any read past it leaves the buffer; in the data case the
      // frame announces 0x00ff = 255 data bytes but only 4 follow.
      packet.resize(1200 - c.frames.size(), 0);
      Append(packet, c.frames);
    } else {
      // 1200 bytes is the smallest datagram the reader accepts, as the next test shows.
      packet.resize(1200, 0);
    }
    const ServerName r = Route(packet);
    if (c.name) {
      EXPECT_FALSE(r.error) << c.what << ": " << *r.error;
      EXPECT_EQ(r.name, *c.name) << c.what;
    } else {
      EXPECT_TRUE(r.error) << c.what;
      EXPECT_EQ(r.name, "") << c.what;
    }
  }
}

TEST(QUICClientHello, DatagramsShorterThan1200BytesAreNotQUIC) {
  const Bytes frames = CryptoFrame(0, ClientHelloFor("example.com"));
  // One byte under 1200 is rejected as not QUIC and exactly 1200 is read; cleartext Google QUIC
  // has the same floor.
  ExpectError(Route(Initial(frames, InitialOptions().Size(1199))), kErrNotQUIC);
  ExpectName(Route(Initial(frames, InitialOptions().Size(1200))), "example.com");
  ExpectError(Route(CleartextGoogleQUIC(0x51303433, StreamFrame(CHLO({{"SNI", "x"}})), 1199)), kErrNotQUIC);
}

TEST(QUICClientHello, OnlyInitialPacketTypesAreAccepted) {
  struct Case {
    uint32_t version;
    uint8_t typeBits;
    bool initial;
  };
  // For version 1 only type bits 0 are Initial, and for 0x709a50c4 only type bits 1; every other
  // combination must be refused as not QUIC.
  const Case cases[] = {
      {1, 0, true},           {1, 1, false},          {1, 2, false},          {1, 3, false},
      {0x709a50c4, 1, true},  {0x709a50c4, 0, false}, {0x709a50c4, 2, false}, {0x709a50c4, 3, false},
      {0x54303531, 1, false}, {0xff00001d, 3, false},
  };
  const Bytes hello = ClientHelloFor("example.com");
  for (const auto& c : cases) {
    InitialOptions o;
    o.version = c.version;
    o.typeBits = c.typeBits;
    const Bytes frames = CryptoFrame(0, hello, (c.version >> 24) == 'T' ? 0x08 : 0x06);
    const ServerName r = Route(Initial(frames, o));
    SCOPED_TRACE(::testing::Message() << std::hex << c.version << " type " << int(c.typeBits));
    if (c.initial)
      ExpectName(r, "example.com");
    else
      ExpectError(r, kErrNotQUIC);
  }
}

TEST(QUICClientHello, HeaderTriage) {
  Bytes v2final = Hex(kRFC9001ProtectedPacket);
  // Bytes 1 to 4 hold the version, here set to an unlisted value that the error text must echo in
  // hex.
  v2final[1] = 0x6b, v2final[2] = 0x33, v2final[3] = 0x43, v2final[4] = 0xcf;
  Bytes shortHeader = Hex(kRFC9001ProtectedPacket);
  // 0x40 clears the top bit of the first byte, so the packet no longer has a long header.
  shortHeader[0] = 0x40;
  Bytes publicUnknown = CleartextGoogleQUIC(0x51303335, StreamFrame(CHLO({{"SNI", "x"}})));  // Q035
  Bytes badToken = Initial(CryptoFrame(0, ClientHelloFor("a")), InitialOptions().Token(Hex("00")));
  // Byte 15 is the token length (1 flags + 4 version + 1 + 8 DCID + 1 SCID length); 0xbf selects
  // the 4-byte varint form, giving a length near 2^30 that runs off the datagram.
  badToken[15] = 0xbf;  // token length of about a gigabyte
  badToken[16] = 0xff;

  ExpectError(Route(v2final), "unsupported quic version 0x6b3343cf");
  ExpectError(Route(shortHeader), kErrNotQUIC);
  ExpectError(Route(publicUnknown), "unsupported quic version 0x51303335");
  ExpectError(Route(badToken), kErrEOF);
}

TEST(QUICClientHello, OutOfOrderCryptoFramesAreReassembled) {
  // Padding to about 600 bytes puts the split point at 300 inside the hello.
  const Bytes hello = ClientHelloFor("Shop.Example.com", 600);
  const std::span<const uint8_t> h(hello);
  // The later half is placed first with PINGs in between, so the reader must assemble CRYPTO data
  // by offset rather than by arrival order.
  Bytes frames = CryptoFrame(300, h.subspan(300));
  Append(frames, Hex("0101"));  // PING frames
  Append(frames, CryptoFrame(0, h.first(300)));
  ExpectName(Route(Initial(frames)), "shop.example.com");
}

TEST(QUICClientHello, PacketsWithoutAWholeValidHelloFail) {
  const Bytes hello = ClientHelloFor("example.com");
  Bytes serverHello = hello;
  // Handshake type 2 in place of 1 makes the otherwise complete message no ClientHello.
  serverHello[0] = 2;
  const Bytes cases[] = {
      Initial(Hex("01")),                                           // no CRYPTO frame
      Initial(CryptoFrame(0, std::span<const uint8_t>(hello).first(100))),  // part of it
      Initial(CryptoFrame(0, serverHello)),
      Initial(CryptoFrame(70000, hello)),                           // beyond any assembly buffer
  };
  // Each case must fail and give no partial name.
  for (const Bytes& d : cases) {
    const ServerName r = Route(d);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.name, "");
  }
}

TEST(QUICClientHello, CoalescedSecondPacketFailsAuthentication) {
  Bytes datagram = Initial(CryptoFrame(0, ClientHelloFor("example.com")));
  // A small Handshake packet is coalesced after the Initial in the same datagram; the expected
  // result is an authentication failure, not a name.
  Append(datagram, Initial(Hex("01"), InitialOptions().Type(2).Size(100)));  // Handshake
  ExpectError(Route(datagram), kErrAuthFailed);
}

// A ClientHello bigger than 32 KiB in one datagram of the largest size.
TEST(QUICClientHello, DatagramsUpTo65535BytesAreRead) {
  // 40000 bytes forces CRYPTO offsets past 32 KiB; the high part is sent first, so reassembly must
  // hold data beyond that point.
  const Bytes hello = ClientHelloFor("Big.Example", 40000);
  const std::span<const uint8_t> h(hello);
  Bytes frames = CryptoFrame(33000, h.subspan(33000));
  Append(frames, CryptoFrame(0, h.first(33000)));
  // Padded to kQUICMaxDatagram; the ASSERT confirms the builder reached that size exactly.
  const Bytes datagram = Initial(frames, InitialOptions().Size(kQUICMaxDatagram));
  ASSERT_EQ(datagram.size(), kQUICMaxDatagram);
  ExpectName(Route(datagram), "big.example");
}

// The two Initial datagrams of a browser whose ClientHello (1,884 bytes with its post-quantum key
// share) does not fit in one: CRYPTO data cut into small frames, shuffled, PING frames between
// them, each datagram padded to 1,250 bytes. The first carries offsets 0-61 and 1005-1883.
struct BrowserFlight {
  Bytes first, second;
};

// rng picks frame sizes of 1 to 90 bytes, the shuffle order and 0 to 2 PINGs after each frame; the
// fixed seed gives the same two datagrams on every run.
BrowserFlight BrowserInitials(std::string_view name, uint32_t seed = 7) {
  const Bytes hello = ClientHelloFor(name, 1884);
  std::mt19937 rng(seed);
  auto datagram = [&](std::vector<std::pair<size_t, size_t>> ranges, uint32_t pn) {
    std::vector<Bytes> frames;
    for (auto [begin, end] : ranges) {
      while (begin < end) {
        // min keeps the last frame of a range from running past the range's end.
        const size_t n = std::min<size_t>(end - begin, 1 + rng() % 90);
        frames.push_back(CryptoFrame(begin, std::span<const uint8_t>(hello).subspan(begin, n)));
        begin += n;
      }
    }
    std::shuffle(frames.begin(), frames.end(), rng);
    Bytes payload;
    for (const Bytes& f : frames) {
      Append(payload, f);
      for (uint32_t k = rng() % 3; k > 0; --k) payload.push_back(0x01);  // PING
    }
    InitialOptions o;
    o.packetNumber = pn;
    // A one-byte packet number, 0 for the first datagram and 1 for the second.
    o.pnLength = 1;
    o.datagramSize = 1250;
    return Initial(payload, o);
  };
  // The second datagram fills the gap from 62 to 1004 that the first leaves, so only both together
  // hold the whole hello.
  return {datagram({{0, 62}, {1005, 1884}}, 0), datagram({{62, 1005}}, 1)};
}

TEST(QUICClientHelloAssembler, HelloOverTwoBrowserDatagramsRoutes) {
  const BrowserFlight f = BrowserInitials("Www.Example.ORG");
  ASSERT_EQ(f.first.size(), 1250u);
  ASSERT_EQ(f.second.size(), 1250u);
  // Copies are kept so the end of the test can show that the assembler did not change its inputs.
  const Bytes first = f.first, second = f.second;

  // From the first datagram alone no name can be read.
  EXPECT_TRUE(Route(f.first).error);

  for (bool swapped : {false, true}) {
    QuicClientHelloAssembler a;
    // Both orders are tried, so the outcome must not depend on which datagram arrives first.
    EXPECT_EQ(a.Feed(swapped ? f.second : f.first), Status::NeedMore);
    EXPECT_EQ(a.Feed(swapped ? f.first : f.second), Status::Done);
    ExpectName(a.Result(), "www.example.org");
    EXPECT_EQ(a.Datagrams(), 2u);
    EXPECT_EQ(a.Feed(f.first), Status::Done);  // later datagrams change nothing
  }
  EXPECT_EQ(f.first, first);
  EXPECT_EQ(f.second, second);
}

TEST(QUICClientHelloAssembler, OtherDatagramsBetweenInitialsArePassedOver) {
  const BrowserFlight f = BrowserInitials("a.example");
  // Interleaved datagrams: a type-1 packet, an Initial whose changed DCID gives other keys, a
  // short header and a 4-byte fragment; each must return NeedMore and leave the gathered data
  // intact.
  Bytes zeroRTT = Initial(Hex("01"), InitialOptions().Type(1).Size(1250));
  Bytes otherConnection = BrowserInitials("b.example").second;
  otherConnection[7] ^= 0x55;  // another Destination Connection ID: keys do not fit
  Bytes shortHeader(1250, 0x42);
  Bytes tiny = Hex("c0000000");
  QuicClientHelloAssembler a;
  EXPECT_EQ(a.Feed(f.first), Status::NeedMore);
  for (const Bytes& d : {zeroRTT, otherConnection, shortHeader, tiny}) EXPECT_EQ(a.Feed(d), Status::NeedMore);
  EXPECT_EQ(a.Feed(f.second), Status::Done);
  ExpectName(a.Result(), "a.example");
}

TEST(QUICClientHelloAssembler, FirstDatagramDecidesLikeTheSingleDatagramReader) {
  const Bytes cases[] = {
      Hex(kRFC9001ProtectedPacket),
      Initial(CryptoFrame(0, ClientHelloFor("example.com")), InitialOptions().Size(1199)),
      CleartextGoogleQUIC(0x51303433, StreamFrame(CHLO({{"SNI", "Q.Example"}}))),
      Bytes(1300, 0x40),
  };
  for (const Bytes& d : cases) {
    QuicClientHelloAssembler a;
    const Status s = a.Feed(d);
    // A first datagram that the single reader can already decide ends the assembly at once, with
    // the same name and error text.
    EXPECT_NE(s, Status::NeedMore);
    const ServerName single = ReadQUIC_ClientHello(d);
    EXPECT_EQ(a.Result().name, single.name);
    EXPECT_EQ(a.Result().error, single.error);
  }
}

TEST(QUICClientHelloAssembler, GivesUpAtItsLimits) {
  const BrowserFlight f = BrowserInitials("a.example");
  {
    QuicClientHelloAssembler a;
    Status s = a.Feed(f.first);
    // After the first datagram come kQUICHelloMaxDatagrams - 1 junk ones; every feed before the
    // last returns NeedMore, and the last, which reaches the count limit, must return Failed.
    for (size_t i = 1; i < kQUICHelloMaxDatagrams; ++i) {
      ASSERT_EQ(s, Status::NeedMore);
      s = a.Feed(Bytes(1250, 0x42));
    }
    EXPECT_EQ(s, Status::Failed);
    // Failed is final: even the missing half of the hello does not revive it.
    EXPECT_EQ(a.Feed(f.second), Status::Failed);
  }
  {
    QuicClientHelloAssembler a;
    EXPECT_EQ(a.Feed(f.first), Status::NeedMore);
    // The junk brings the total, counting the 1250-byte first datagram, to one byte over
    // kQUICHelloMaxBytes, which fails at once.
    EXPECT_EQ(a.Feed(Bytes(kQUICHelloMaxBytes - 1250 + 1, 0x42)), Status::Failed);
  }
  {
    // A handshake header announcing more than the assembly bound.
    QuicClientHelloAssembler a;
    // A ClientHello type byte followed by the 24-bit length 0x010000 = 65536, above what the
    // assembler will gather.
    EXPECT_EQ(a.Feed(Initial(CryptoFrame(0, Hex("01010000")))), Status::Failed);
    ASSERT_TRUE(a.Result().error);
  }
}

}  // namespace
}  // namespace fg::inspect
