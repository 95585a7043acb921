#include "inspect/tls_client_hello.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "hello_builder.hpp"

namespace fg::inspect {
namespace {

using namespace fg::inspect::testing;

std::optional<uint16_t> Header(std::initializer_list<uint8_t> b) {
  std::array<uint8_t, 5> h{};
  std::copy(b.begin(), b.end(), h.begin());
  return ParseTLSRecordHeader(h);
}

TEST(TLSRecordHeader, AcceptsHandshakeRecordsOfKnownVersions) {
  struct Case {
    std::initializer_list<uint8_t> bytes;
    std::optional<uint16_t> length;
  };
  const Case cases[] = {
      {{22, 3, 1, 0x01, 0x2c}, 300},   {{22, 3, 0, 0, 0}, 0},          {{22, 3, 4, 0xff, 0xff}, 0xffff},
      {{23, 3, 3, 0, 10}, {}},         {{22, 3, 5, 0, 10}, {}},        {{22, 2, 0x99, 0, 10}, {}},
      {{'G', 'E', 'T', ' ', '/'}, {}}, {{0x80, 0x2e, 1, 3, 1}, {}},  // SSLv2-style hello
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Header(c.bytes), c.length) << "first byte " << int(*c.bytes.begin());
  }
}

TEST(ClientHello, ReadsAndLowerCasesTheServerName) {
  struct Case {
    std::string sent, expected;
  };
  const Case cases[] = {
      {"Mail.Example.COM", "mail.example.com"},
      {"example.com", "example.com"},
      {"\xc3\x84" "B.example", "\xc3\xa4" "b.example"},  // Unicode simple lower-case mapping
  };
  for (const auto& c : cases) {
    const Bytes hello = ClientHelloFor(c.sent);
    const ServerName r = ParseClientHello(hello);
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.name, c.expected);
  }
}

TEST(ClientHello, WithoutServerNameGivesEmptyNameAndNoError) {
  const Bytes hello = ClientHelloFor("");
  const ServerName r = ParseClientHello(hello);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.name, "");
}

TEST(ClientHello, BytesAfterTheMessageAreIgnored) {
  Bytes data = ClientHelloFor("a.example");
  Append(data, Hex("16030100ff0102"));
  EXPECT_EQ(ParseClientHello(data).name, "a.example");
}

TEST(ClientHello, LaterServerNameWinsAndOverlongTrailingExtensionEndsTheWalk) {
  Bytes ext = ServerNameExtension("first.example");
  Append(ext, ServerNameExtension("Second.Example"));
  Append(ext, Hex("00170010"));  // declares 16 bytes, none follow
  const ServerName r = ParseClientHello(ClientHello(ext));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.name, "second.example");
}

// Every length field pointing past its data, and every other malformed form, is an invalid packet.
TEST(ClientHello, MalformedHellosAreInvalid) {
  const Bytes good = ClientHelloFor("example.com");
  const size_t body = 4, sessionLen = body + 34, suitesLen = sessionLen + 33, compLen = suitesLen + 10,
               extLen = compLen + 2;
  auto with = [&](std::function<void(Bytes&)> f) {
    Bytes b = good;
    f(b);
    return b;
  };
  auto setLength = [](Bytes& b, size_t L) {
    b[1] = static_cast<uint8_t>(L >> 16);
    b[2] = static_cast<uint8_t>(L >> 8);
    b[3] = static_cast<uint8_t>(L);
  };
  auto sni = [](std::string_view name, uint8_t type) { return ClientHello(ServerNameExtension(name, type)); };

  const std::pair<std::string, Bytes> cases[] = {
      {"empty", {}},
      {"three bytes", {1, 0, 0}},
      {"server hello", with([](Bytes& b) { b[0] = 2; })},
      {"body longer than data", with([&](Bytes& b) { setLength(b, good.size() - 3); })},
      {"body of 34 bytes", with([&](Bytes& b) { b.resize(4 + 34); setLength(b, 34); })},
      {"session id past body", with([&](Bytes& b) { b[sessionLen] = 0xff; })},
      {"cipher suites past body", with([&](Bytes& b) { b[suitesLen] = 0xff; })},
      {"compression methods past body", with([&](Bytes& b) { b[compLen] = 0xff; })},
      {"no extensions block", with([&](Bytes& b) { b.resize(extLen); setLength(b, extLen - 4); })},
      {"extensions past body", with([&](Bytes& b) { b[extLen] = 0xff; })},
      {"extension header cut", ClientHello(Hex("000000"))},
      {"name type 1", sni("example.com", 1)},
      {"name past extensions", ClientHello(Hex("0000000e000c00000c6578616d706c652e636f6d"))},
      {"server_name without name type", ClientHello(Hex("000000020000"))},
      {"server_name without name length", ClientHello(Hex("00000003000000"))},
  };
  for (const auto& [what, data] : cases) {
    const ServerName r = ParseClientHello(data);
    ASSERT_TRUE(r.error) << what;
    EXPECT_EQ(*r.error, kErrInvalidTLS) << what;
  }
}

// Cutting the message anywhere, with or without a matching declared length, never yields a name.
TEST(ClientHello, EveryTruncationIsInvalid) {
  const Bytes good = ClientHelloFor("example.com");
  for (size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
    const ServerName r = ParseClientHello(cut);
    ASSERT_TRUE(r.error) << "cut at " << n;

    if (n < 4) continue;
    Bytes relabelled = cut;  // declared length shortened to what remains
    relabelled[1] = static_cast<uint8_t>((n - 4) >> 16);
    relabelled[2] = static_cast<uint8_t>((n - 4) >> 8);
    relabelled[3] = static_cast<uint8_t>(n - 4);
    const ServerName r2 = ParseClientHello(relabelled);
    ASSERT_TRUE(r2.error) << "body cut at " << n;
    EXPECT_EQ(*r2.error, kErrInvalidTLS);
  }
}

TEST(ClientHello, RecordBodyFromTheWire) {
  const Bytes record = TLSRecord(ClientHelloFor("Www.Example.org"));
  const auto length = ParseTLSRecordHeader(std::span<const uint8_t>(record).first<5>());
  ASSERT_TRUE(length);
  ASSERT_EQ(*length + 5u, record.size());
  EXPECT_EQ(ParseClientHello(std::span<const uint8_t>(record).subspan(5)).name, "www.example.org");
}

}  // namespace
}  // namespace fg::inspect
