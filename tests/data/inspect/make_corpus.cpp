// Writes the seed corpora of the ClientHello fuzz targets into corpus/<target>/ (the files next
// to this one were made with it). Not part of the build; run it by hand after building
// fg_inspect and fg_core in build/, from the top of the tree:
//   g++ -std=c++20 -O1 -I src -I tests/unit/inspect tests/data/inspect/make_corpus.cpp
//       build/libfg_inspect.a build/libfg_core.a -lfmt -lcrypto -o /tmp/make_corpus
//   /tmp/make_corpus tests/data/inspect/corpus
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "hello_builder.hpp"
#include "rfc9001_vectors.hpp"

using namespace fg::inspect;
using namespace fg::inspect::testing;

namespace {

std::filesystem::path root;

void write(const std::string& target, const std::string& name, const Bytes& data) {
  const auto dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
}

// Mode byte (and version byte) followed by length-prefixed chunks.
Bytes chunks(std::initializer_list<uint8_t> prefix, std::initializer_list<Bytes> parts) {
  Bytes out(prefix);
  for (const Bytes& p : parts) {
    Put16(out, p.size());
    Append(out, p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_corpus <corpus directory>\n";
    return 2;
  }
  root = argv[1];

  // client_hello_fuzz: records and bare handshake messages.
  const Bytes hello = ClientHelloFor("Mail.Example.COM");
  write("client_hello_fuzz", "record_sni", TLSRecord(hello));
  write("client_hello_fuzz", "record_no_sni", TLSRecord(ClientHelloFor("")));
  write("client_hello_fuzz", "record_large", TLSRecord(ClientHelloFor("www.example.org", 1884), 0x0303));
  write("client_hello_fuzz", "handshake_sni", hello);
  Bytes twoNames = ServerNameExtension("a.example");
  Append(twoNames, ServerNameExtension("\xc3\x84.example"));
  Append(twoNames, Hex("00170010"));
  write("client_hello_fuzz", "handshake_two_names", ClientHello(twoNames));
  const Bytes rfcFrame = Hex(kRFC9001CryptoFrame);
  write("client_hello_fuzz", "rfc9001_hello", Bytes(rfcFrame.begin() + 4, rfcFrame.end()));

  // quic_decrypt_fuzz: mode 0 (offset, packet) and mode 1 (version, shape, payload).
  Bytes rfc{0, 0, 18};
  Append(rfc, Hex(kRFC9001ProtectedPacket));
  write("quic_decrypt_fuzz", "rfc9001", rfc);
  const Bytes frames = CryptoFrame(0, hello);
  for (uint8_t v : {0, 1, 2, 6, 7, 9}) {
    Bytes seed{1, v, static_cast<uint8_t>(v % 4 | 8 << 2)};
    Append(seed, frames);
    write("quic_decrypt_fuzz", "roundtrip_" + std::to_string(v), seed);
  }
  Bytes v2 = Initial(frames, [] {
    InitialOptions o;
    o.version = 0x709a50c4;
    return o;
  }());
  Bytes v2seed{0, 0, 20};
  Append(v2seed, v2);
  write("quic_decrypt_fuzz", "v2draft", v2seed);

  // quic_initial_fuzz: mode 0 datagrams, mode 1 plaintext payloads.
  write("quic_initial_fuzz", "rfc9001", chunks({0}, {Hex(kRFC9001ProtectedPacket)}));
  const Bytes chlo = CHLO({{"PAD", "----"}, {"SNI", "Mail.Example.ORG"}, {"VER", "Q043"}});
  Bytes gframes = StreamFrame(Hex("aabbccdd"), 0x1000, 2);
  Append(gframes, StreamFrame(chlo));
  write("quic_initial_fuzz", "q043", chunks({0}, {CleartextGoogleQUIC(0x51303433, gframes)}));
  write("quic_initial_fuzz", "q046", chunks({0}, {CleartextGoogleQUIC(0x51303436, gframes)}));
  const Bytes big = ClientHelloFor("www.example.org", 1884);
  const std::span<const uint8_t> b(big);
  Bytes first = CryptoFrame(1005, b.subspan(1005, 500));
  Append(first, Hex("01"));
  Append(first, CryptoFrame(0, b.first(62)));
  Append(first, Hex("0101"));
  Append(first, CryptoFrame(1505, b.subspan(1505)));
  const Bytes second = CryptoFrame(62, b.subspan(62, 1005 - 62));
  write("quic_initial_fuzz", "browser_two_payloads", chunks({1, 0}, {first, second}));
  write("quic_initial_fuzz", "v2draft_payload", chunks({1, 3}, {frames}));
  write("quic_initial_fuzz", "t051_payload", chunks({1, 5}, {CryptoFrame(0, hello, 0x08)}));
  Bytes q050 = CryptoFrame(0, Hex("0102030405"), 0x08);
  Append(q050, CryptoFrame(0, chlo, 0x08));
  write("quic_initial_fuzz", "q050_payload", chunks({1, 6}, {q050}));
  Bytes ooo = CryptoFrame(100, std::span<const uint8_t>(hello).subspan(100));
  Append(ooo, CryptoFrame(0, std::span<const uint8_t>(hello).first(100)));
  write("quic_initial_fuzz", "out_of_order_payload", chunks({1, 0}, {ooo}));
  return 0;
}
