// libFuzzer target: ReadQUIC_ClientHello and the multi-datagram assembler.
// Input byte 0 selects the mode; the rest is a list of chunks, each a 2-byte big-endian length
// and that many bytes (a last chunk may be cut short).
//   even: every chunk is a datagram as received;
//   odd:  byte 1 picks a version; every chunk is the plaintext payload of a client Initial packet
//         of that version (one connection), which is protected and padded to 1,200 bytes, so the
//         frame walk and the ClientHello parse behind the decryption are reached.
// The first datagram goes to ReadQUIC_ClientHello, all of them to one assembler.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "inspect/quic_client_hello.hpp"

using namespace fg::inspect;

namespace {

constexpr uint32_t kVersions[] = {0x00000001, 0xff00001d, 0xff000011, 0x709a50c4, 0x54303530, 0x54303531, 0x51303530};

std::vector<uint8_t> protect(uint32_t version, uint32_t packetNumber, std::span<const uint8_t> frames) {
  std::vector<uint8_t> payload(frames.begin(), frames.end());
  const size_t headerLength = 1 + 4 + 1 + 8 + 1 + 1 + 4 + 2;
  if (payload.size() + headerLength + 16 < kQUICMinInitialDatagram)
    payload.resize(kQUICMinInitialDatagram - headerLength - 16, 0);
  const uint8_t type = version == kQUICVersion2Draft ? 0x10 : 0x00;
  std::vector<uint8_t> header = {static_cast<uint8_t>(0xc1 | type), static_cast<uint8_t>(version >> 24),
                                 static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 8),
                                 static_cast<uint8_t>(version), 8, 0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08,
                                 0, 0};
  const uint64_t length = 2 + payload.size() + 16;
  header.push_back(static_cast<uint8_t>(0x80 | (length >> 24)));
  header.push_back(static_cast<uint8_t>(length >> 16));
  header.push_back(static_cast<uint8_t>(length >> 8));
  header.push_back(static_cast<uint8_t>(length));
  header.push_back(static_cast<uint8_t>(packetNumber >> 8));
  header.push_back(static_cast<uint8_t>(packetNumber));
  auto packet = ProtectQUICInitial(header, payload);
  return packet ? *packet : std::vector<uint8_t>{};
}

void check(const ServerName& r) {
  if (r.error && !r.name.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool plaintext = data[0] & 1;
  const uint32_t version = kVersions[data[1] % std::size(kVersions)];
  std::span<const uint8_t> rest(data + (plaintext ? 2 : 1), size - (plaintext ? 2 : 1));

  std::vector<std::vector<uint8_t>> datagrams;
  while (!rest.empty() && datagrams.size() < kQUICHelloMaxDatagrams + 2) {
    size_t n = rest.size();
    if (rest.size() >= 2) {
      n = std::min<size_t>((size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
      rest = rest.subspan(2);
    }
    const auto chunk = rest.first(n);
    rest = rest.subspan(n);
    if (plaintext)
      datagrams.push_back(protect(version, static_cast<uint32_t>(datagrams.size()), chunk));
    else
      datagrams.emplace_back(chunk.begin(), chunk.end());
  }
  if (datagrams.empty()) return 0;

  const std::vector<uint8_t> first = datagrams[0];
  check(ReadQUIC_ClientHello(datagrams[0]));
  if (first != datagrams[0]) std::abort();

  QuicClientHelloAssembler assembler;
  for (const auto& d : datagrams) {
    const auto status = assembler.Feed(d);
    if (status != QuicClientHelloAssembler::Status::NeedMore) break;
  }
  check(assembler.Result());
  if (assembler.status() == QuicClientHelloAssembler::Status::NeedMore && assembler.Result().error) std::abort();
  return 0;
}
