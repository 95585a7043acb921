// ClientHello inspection costs: one QUIC version 1 Initial (target: under 5 microseconds per
// datagram), a two-datagram browser hello, and the TLS ClientHello parse.
#include <benchmark/benchmark.h>

#include "../tests/unit/inspect/hello_builder.hpp"
#include "../tests/unit/inspect/rfc9001_vectors.hpp"
#include "inspect/quic_client_hello.hpp"
#include "inspect/tls_client_hello.hpp"

namespace {

using namespace fg::inspect;
using namespace fg::inspect::testing;

// Each iteration removes the header protection, decrypts and parses one Initial datagram. The name
// check reports a broken parse as an error instead of timing it. Bytes processed are iterations
// times the datagram's size.
void BM_ReadQUIC_ClientHello_V1(benchmark::State& state) {
  const Bytes datagram = Hex(kRFC9001ProtectedPacket);
  for (auto _ : state) {
    ServerName r = ReadQUIC_ClientHello(datagram);
    benchmark::DoNotOptimize(r);
    if (r.name != "example.com") state.SkipWithError("wrong result");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_ReadQUIC_ClientHello_V1);

// Times only the derivation of the Initial keys from an 8-byte destination connection ID, so its
// share of the full read can be told apart from decryption and parsing.
void BM_DeriveInitialKeys(benchmark::State& state) {
  const Bytes dcid = Hex("8394c8f03e515708");
  const QUICVersionInfo* info = LookupQUICVersion(kQUICVersion1);
  for (auto _ : state) benchmark::DoNotOptimize(deriveInitialKeys(*info, dcid));
}
BENCHMARK(BM_DeriveInitialKeys);

// Times header removal and payload decryption without the ClientHello parse, using the packet
// number offset that comes with the test packet.
void BM_DecryptQUICPayload_V1(benchmark::State& state) {
  const Bytes datagram = Hex(kRFC9001ProtectedPacket);
  for (auto _ : state) benchmark::DoNotOptimize(DecryptQUICPayload(datagram, kRFC9001PacketNumberOffset));
}
BENCHMARK(BM_DecryptQUICPayload_V1);

// A 1,884-byte hello in two 1,250-byte Initial datagrams, fed to the assembler.
void BM_Assembler_TwoDatagrams(benchmark::State& state) {
  // The hello is cut into three CRYPTO frames given out of order: the first datagram carries bytes
  // 1005 to 1883 and then 0 to 61, and the second carries 62 to 1004 (879 + 62 + 943 = 1884). Both
  // datagrams are built once, so the loop times only feeding and reassembly.
  const Bytes hello = ClientHelloFor("www.example.org", 1884);
  const std::span<const uint8_t> h(hello);
  Bytes first = CryptoFrame(1005, h.subspan(1005));
  Append(first, CryptoFrame(0, h.first(62)));
  const Bytes d1 = Initial(first, InitialOptions().Size(1250));
  InitialOptions o = InitialOptions().Size(1250);
  o.packetNumber = 3;
  const Bytes d2 = Initial(CryptoFrame(62, h.subspan(62, 1005 - 62)), o);
  for (auto _ : state) {
    // A fresh assembler for each iteration, so no state from the previous run carries over; only
    // the second datagram may complete the hello.
    QuicClientHelloAssembler a;
    a.Feed(d1);
    if (a.Feed(d2) != QuicClientHelloAssembler::Status::Done) state.SkipWithError("not done");
    benchmark::DoNotOptimize(a.Result());
  }
}
BENCHMARK(BM_Assembler_TwoDatagrams);

void BM_ParseClientHello(benchmark::State& state) {
  // The argument is the hello's size (512 or 1884 bytes); the record header is read again on every
  // iteration, so its cost is included.
  const Bytes record = TLSRecord(ClientHelloFor("Mail.Example.com", static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    const auto length = ParseTLSRecordHeader(std::span<const uint8_t>(record).first<5>());
    ServerName r = ParseClientHello(std::span<const uint8_t>(record).subspan(5, *length));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseClientHello)->Arg(512)->Arg(1884);

}  // namespace
