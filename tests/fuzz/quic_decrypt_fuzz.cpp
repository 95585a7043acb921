// libFuzzer target: QUIC Initial decryption.
// Input byte 0 selects the mode:
//   even: bytes 1-2 are the packet-number offset (big-endian), the rest is the packet;
//   odd:  byte 1 picks a version, byte 2 the packet-number length and connection ID length, the
//         rest is a payload that is protected and must decrypt back to itself.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "inspect/quic_decrypt.hpp"

using namespace fg::inspect;

namespace {

constexpr uint32_t kVersions[] = {0x00000001, 0xff00001d, 0xff000011, 0xff000017, 0xff000015, 0xff000022,
                                  0x709a50c4, 0x51303530, 0x54303530, 0x54303531, 0x6b3343cf, 0xff000023};

void roundTrip(uint8_t versionByte, uint8_t shape, std::span<const uint8_t> payload) {
  const uint32_t version = kVersions[versionByte % std::size(kVersions)];
  const size_t pnLength = (shape & 3) + 1;
  const size_t dcidLength = shape >> 2;  // 0 to 63
  std::vector<uint8_t> header = {static_cast<uint8_t>(0xc0 | (pnLength - 1)), static_cast<uint8_t>(version >> 24),
                                 static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 8),
                                 static_cast<uint8_t>(version), static_cast<uint8_t>(dcidLength)};
  for (size_t i = 0; i < dcidLength; ++i) header.push_back(static_cast<uint8_t>(i * 31 + 7));
  header.push_back(0);  // SCID length
  header.push_back(0);  // token length
  header.push_back(0x44);  // Length (2-byte form; not consulted)
  header.push_back(0x00);
  const size_t pnOffset = header.size();
  for (size_t i = 0; i < pnLength; ++i) header.push_back(static_cast<uint8_t>(0x10 + i));

  const auto packet = ProtectQUICInitial(header, payload);
  if (!packet) return;  // unsupported version, or too short to sample
  const std::vector<uint8_t> copy = *packet;
  const DecryptResult r = DecryptQUICPayload(*packet, static_cast<int64_t>(pnOffset));
  if (r.error || r.plaintext.size() != payload.size() ||
      !std::equal(payload.begin(), payload.end(), r.plaintext.begin()))
    std::abort();
  if (copy != *packet) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::span<const uint8_t> in(data, size);
  if ((data[0] & 1) == 0) {
    const int64_t offset = (int64_t{data[1]} << 8) | data[2];
    const DecryptResult r = DecryptQUICPayload(in.subspan(3), offset);
    if (r.error && !r.plaintext.empty()) std::abort();
  } else {
    roundTrip(data[1], data[2], in.subspan(3));
  }
  return 0;
}
