/*
 * Tests ReadTLS_ClientHello, which reads one TLS record from a socket into a WAFBuffer and reports
 * the lowercased server name, and ParseBufferedClientHello, which parses a buffer already holding
 * the handshake message. ClientHelloRecord builds records byte by byte. ReadHello runs the read on
 * a Loop over a MakePair socket and returns the result together with every byte the buffer took.
 * The refusal cases fix which error each malformed input gets and how many bytes were consumed
 * before refusing.
 */
#include "relay/tls_reader.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fg::relay {
namespace {

using namespace testing;

// A ClientHello record: handshake header, legacy version, random, empty session id, one cipher
// suite, one compression method, and a server_name extension (when `name` is not empty).
std::string ClientHelloRecord(const std::string& name, uint16_t recordVersion = 0x0301) {
  // The server_name extension is added only for a non-empty name. It is type 0 and holds a list
  // whose length is the name plus 3 (a host_name type byte and a 2-byte name length). For
  // "x.example" (9 bytes) the list length is 12, sni is 14 bytes and ext is 18.
  std::string ext;
  if (!name.empty()) {
    std::string sni;
    const uint16_t listLen = static_cast<uint16_t>(name.size() + 3);
    sni += static_cast<char>(listLen >> 8);
    sni += static_cast<char>(listLen);
    sni += '\0';
    sni += static_cast<char>(name.size() >> 8);
    sni += static_cast<char>(name.size());
    sni += name;
    ext += std::string("\0\0", 2);
    ext += static_cast<char>(sni.size() >> 8);
    ext += static_cast<char>(sni.size());
    ext += sni;
  }
  // Client version, 32 random bytes, an empty session id, a 2-byte cipher suite list with one
  // suite, and one compression method. The 2-byte extensions length follows.
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string("\x00", 1) +
                     std::string("\x00\x02\x13\x01", 4) + std::string("\x01\x00", 2);
  body += static_cast<char>(ext.size() >> 8);
  body += static_cast<char>(ext.size());
  body += ext;
  // Handshake type 1 (ClientHello) followed by a 24-bit body length, most significant byte first.
  std::string hs = "\x01";
  hs += static_cast<char>(body.size() >> 16);
  hs += static_cast<char>(body.size() >> 8);
  hs += static_cast<char>(body.size());
  hs += body;
  // Record type 0x16 (handshake), the 2-byte record version and a 16-bit length, so the record is
  // hs.size() + 5 bytes.
  std::string rec = "\x16";
  rec += static_cast<char>(recordVersion >> 8);
  rec += static_cast<char>(recordVersion);
  rec += static_cast<char>(hs.size() >> 8);
  rec += static_cast<char>(hs.size());
  return rec + hs;
}

std::string Str(std::span<const uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

struct Outcome {
  ClientHelloName hello;
  std::string bytes;
};

// The buffer starts empty with no source, so its bytes are exactly what the reader took from the
// socket.
Outcome ReadHello(Loop& loop, tcp::socket& sock) {
  return loop.Run([&]() -> asio::awaitable<Outcome> {
    WAFBuffer buf;
    ClientHelloName h = co_await ReadTLS_ClientHello(buf, sock);
    co_return Outcome{std::move(h), Str(buf.Bytes())};
  });
}

// The name comes back lowercased, and the buffer holds exactly the first record. The rest of the
// stream, including the whole second record, stays readable from the socket.
TEST(ReadTLS, ReadsExactlyOneRecordAndKeepsItForReplay) {
  Loop loop;
  Pair p = MakePair(loop.ctx);
  const std::string record = ClientHelloRecord("Mail.Example.COM");
  const std::string later = ClientHelloRecord("second.example") + "application bytes";
  ASSERT_TRUE(SendAll(p.peer.fd, record + later));
  const Outcome o = ReadHello(loop, p.ours);
  EXPECT_FALSE(o.hello.error) << o.hello.error.message();
  EXPECT_EQ(o.hello.name, "mail.example.com");
  EXPECT_EQ(o.bytes, record);
  // Nothing after the record was consumed.
  std::string rest(later.size(), '\0');
  EXPECT_EQ(asio::read(p.ours, asio::buffer(rest)), later.size());
  EXPECT_EQ(rest, later);
}

// "G" is refused after one byte without waiting for more. Bad headers are refused after 5 bytes. A
// body that is not a valid ClientHello is refused only after the whole record is read. The end of
// stream gives unexpected_eof partway through, or plain end of stream when nothing came.
TEST(ReadTLS, RefusesWhatIsNotAClientHelloRecord) {
  struct Case {
    std::string name;
    std::string bytes;
    bool closeAfter;  // the peer half-closes after sending
    std::error_code want;
    size_t consumed;  // bytes taken from the connection: never beyond the 5-byte header when refused there
  };
  std::string record0("\x16\x03\x01\x00\x00", 5);
  std::string serverHello = ClientHelloRecord("x.example");
  // Byte 5 is the handshake type, the first byte after the 5-byte record header.
  serverHello[5] = '\x02';
  std::string fragmented = ClientHelloRecord("x.example");
  // Drops the last 4 bytes and rewrites the record length to match. The record is then complete
  // while the handshake length still claims 4 bytes more.
  fragmented.resize(fragmented.size() - 4);
  fragmented[3] = static_cast<char>((fragmented.size() - 5) >> 8);
  fragmented[4] = static_cast<char>(fragmented.size() - 5);
  const Case cases[] = {
      {"plain http", "GET / HTTP/1.1\r\n", false, make_error_code(Errc::not_tls), 5},
      {"sslv2 hello", std::string("\x80\x2e\x01\x00\x02", 5), false, make_error_code(Errc::not_tls), 5},
      {"version 0x0305", ClientHelloRecord("a.example", 0x0305), false, make_error_code(Errc::not_tls), 5},
      {"version 0x0299", ClientHelloRecord("a.example", 0x0299), false, make_error_code(Errc::not_tls), 5},
      {"first byte alone", "G", false, make_error_code(Errc::not_tls), 1},
      {"empty record", record0, false, make_error_code(Errc::invalid_tls), 5},
      {"not a client hello", serverHello, false, make_error_code(Errc::invalid_tls), serverHello.size()},
      {"fragmented hello", fragmented, false, make_error_code(Errc::invalid_tls), fragmented.size()},
      {"end inside header", std::string("\x16\x03", 2), true, make_error_code(Errc::unexpected_eof), 2},
      {"end before anything", "", true, EndOfStream(), 0},
      {"end inside body", ClientHelloRecord("a.example").substr(0, 20), true, make_error_code(Errc::unexpected_eof), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh loop and connection per case, so leftover bytes from one case never reach the next.
    Loop loop;
    Pair p = MakePair(loop.ctx);
    ASSERT_TRUE(SendAll(p.peer.fd, c.bytes));
    if (c.closeAfter) ::shutdown(p.peer.fd, SHUT_WR);
    const Outcome o = ReadHello(loop, p.ours);
    EXPECT_EQ(o.hello.error, c.want) << c.name << ": " << o.hello.error.message();
    EXPECT_EQ(o.bytes.size(), c.consumed) << c.name;
  }
}

// With no extension at all, the name is empty and there is no error.
TEST(ReadTLS, NoServerNameIsAnEmptyNameWithoutError) {
  Loop loop;
  Pair p = MakePair(loop.ctx);
  ASSERT_TRUE(SendAll(p.peer.fd, ClientHelloRecord("")));
  const Outcome o = ReadHello(loop, p.ours);
  EXPECT_FALSE(o.hello.error);
  EXPECT_EQ(o.hello.name, "");
}

TEST(ReadTLS, ErrorsCarryTheFixedMessages) {
  EXPECT_EQ(make_error_code(Errc::not_tls).message(), "not tls connection");
  EXPECT_EQ(make_error_code(Errc::invalid_tls).message(), "invalid tls packet");
}

TEST(ReadTLS, BufferWithoutSourceIsParsedInPlace) {
  const std::string record = ClientHelloRecord("quic.example");
  const auto* p = reinterpret_cast<const uint8_t*>(record.data());
  // The buffer starts at the handshake message, after the 5-byte record header, and has no source,
  // so parsing works purely on the bytes it holds.
  WAFBuffer buf = WAFBuffer::Of({p + 5, record.size() - 5});
  const ClientHelloName h = ParseBufferedClientHello(buf);
  EXPECT_FALSE(h.error);
  EXPECT_EQ(h.name, "quic.example");
}

}  // namespace
}  // namespace fg::relay
