#include "inspect/quic_client_hello.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "inspect/byte_reader.hpp"

namespace fg::inspect {
namespace {

using Path = QuicClientHelloAssembler::Path;
using Status = QuicClientHelloAssembler::Status;

constexpr std::string_view kErrFramePastPacket = "quic frame data runs past the packet";
constexpr std::string_view kErrPastBuffer = "quic handshake data runs past the assembly buffer";
constexpr std::string_view kErrStreamID = "quic stream frame id runs past the packet";
constexpr std::string_view kErrShortCHLO = "quic chlo shorter than its entry table";
constexpr std::string_view kErrSNIRange = "quic chlo sni value out of range";
constexpr std::string_view kErrHelloTooLarge = "quic client hello too large";
constexpr std::string_view kErrIncomplete = "quic client hello incomplete";

constexpr uint8_t kCHLO[4] = {'C', 'H', 'L', 'O'};
constexpr uint8_t kSNITag[4] = {'S', 'N', 'I', 0};

uint32_t readBE32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::optional<Path> pathFor(uint32_t version) {
  switch (version) {
    case kQUICVersion1:
    case kQUICVersion2Draft:
      return Path::IETF;
    case kQUICVersionT050:
    case kQUICVersionT051:
      return Path::GoogleTLS;
    case kQUICVersionQ050:
      return Path::Q050;
    case 0x51303436:  // Q046
      return Path::Q046;
    case 0x51303339:  // Q039
    case 0x51303433:  // Q043
    case 0x51303434:  // Q044
      return Path::PublicHeader;
    default:
      if (version >= 0xff000011 && version <= 0xff000022) return Path::IETF;
      return std::nullopt;
  }
}

// Header triage of a datagram: its version and path, or why it is not a client Initial.
struct Triage {
  uint32_t version = 0;
  Path path = Path::IETF;
  std::optional<std::string> error;
};

Triage triage(std::span<const uint8_t> d) {
  Triage t;
  if (d.size() < kQUICMinInitialDatagram) {
    t.error = std::string(kErrNotQUIC);
    return t;
  }
  const uint8_t b0 = d[0];
  if (b0 & 0x80) {
    t.version = readBE32(d, 1);
    // Initial packets have type bits 00; the version 2 draft numbers its Initial type 01.
    const unsigned type = (b0 >> 4) & 0x03;
    const unsigned initialType = t.version == kQUICVersion2Draft ? 1 : 0;
    if (type != initialType) {
      t.error = std::string(kErrNotQUIC);
      return t;
    }
  } else if (b0 & 0x08) {
    t.version = readBE32(d, 9);
  } else {
    t.error = std::string(kErrNotQUIC);
    return t;
  }
  const auto path = pathFor(t.version);
  if (!path) {
    t.error = fmt::format("unsupported quic version {:#x}", t.version);
    return t;
  }
  t.path = *path;
  return t;
}

// Position of the packet number of a long header: after both connection IDs, the token and the
// Length field (whose value is not used: the packet runs to the end of the datagram).
struct PacketNumberOffset {
  uint64_t offset = 0;
  std::optional<std::string> error;
};

PacketNumberOffset packetNumberOffset(std::span<const uint8_t> d) {
  const auto eof = [] { return PacketNumberOffset{0, std::string(kErrEOF)}; };
  ByteReader r(d, 5);
  uint8_t len = 0;
  if (!r.ReadByte(len) || !r.ReadBytes(len)) return eof();  // Destination Connection ID
  if (!r.ReadByte(len) || !r.ReadBytes(len)) return eof();  // Source Connection ID
  const auto tokenLength = ReadVarInt(r);
  if (!tokenLength) return eof();
  if (!r.ReadBytes(tokenLength->value)) return eof();
  if (!ReadVarInt(r)) return eof();
  return PacketNumberOffset{r.Position(), std::nullopt};
}

bool startsWithCHLO(std::span<const uint8_t> payload, uint64_t at, uint64_t length) {
  return length >= 4 && at + 4 <= payload.size() && std::memcmp(payload.data() + at, kCHLO, 4) == 0;
}

// The position of the first non-zero byte at or after `p` (or the end).
uint64_t skipZeros(std::span<const uint8_t> b, uint64_t p) {
  while (p + 8 <= b.size()) {
    uint64_t word;
    std::memcpy(&word, b.data() + p, 8);
    if (word != 0) break;
    p += 8;
  }
  while (p < b.size() && b[p] == 0) ++p;
  return p;
}

// Walks the frames of one packet payload and hands every piece of handshake data to
// `onData(offset, bytes)`, which returns an error to stop. `bufferSize` is the size of the buffer
// the data is assembled in: data reaching past it is an error.
template <class OnData>
std::optional<std::string> walkFrames(Path path, std::span<const uint8_t> payload, uint64_t bufferSize,
                                      OnData&& onData) {
  const uint64_t size = payload.size();
  const auto eof = [] { return std::optional<std::string>(std::string(kErrEOF)); };

  // CRYPTO frame: type, Offset, Length (variable-length integers), data.
  const auto crypto = [&](uint64_t p, bool wantCHLO, uint64_t& next) -> std::optional<std::string> {
    ByteReader r(payload, p + 1);
    const auto offset = ReadVarInt(r);
    if (!offset) return eof();
    const auto length = ReadVarInt(r);
    if (!length) return eof();
    const uint64_t at = r.Position();
    if (wantCHLO && !startsWithCHLO(payload, at, length->value)) {
      next = at + length->value;  // past the end just ends the walk
      return std::nullopt;
    }
    if (length->value > size - at) return std::string(kErrFramePastPacket);
    if (offset->value > bufferSize || length->value > bufferSize - offset->value) return std::string(kErrPastBuffer);
    next = at + length->value;
    return onData(offset->value, payload.subspan(at, length->value));
  };

  // Google QUIC STREAM frame: type 1fdooossB with a (t & 3) + 1 byte stream ID, a ((t >> 2) & 7)
  // byte offset and, with bit 0x20, a 2-byte data length before the data.
  const auto stream = [&](uint64_t p, uint8_t t, uint64_t& next) -> std::optional<std::string> {
    const uint64_t q = p + 1 + (t & 0x03) + 1;
    if (q > size) return std::string(kErrStreamID);
    ByteReader r(payload, q);
    const UintResult offset = BigEndian_ReadUintN(r, (t >> 2) & 0x07);
    if (offset.error) return std::string(*offset.error);
    if (!(t & 0x20)) {
      next = q;
      return std::nullopt;
    }
    const UintResult length = BigEndian_ReadUintN(r, 2);
    if (length.error) return std::string(*length.error);
    const uint64_t at = r.Position();
    if (!startsWithCHLO(payload, at, length.value)) {
      next = at + length.value;
      return std::nullopt;
    }
    if (length.value > size - at) return std::string(kErrFramePastPacket);
    if (offset.value > bufferSize || length.value > bufferSize - offset.value) return std::string(kErrPastBuffer);
    next = at + length.value;
    return onData(offset.value, payload.subspan(at, length.value));
  };

  uint64_t p = 0;
  while (p < size) {
    const uint8_t t = payload[p];
    if (t == 0x00) {  // PADDING: one byte on every path; runs of it are skipped a word at a time
      p = skipZeros(payload, p);
      continue;
    }
    uint64_t next = p + 1;
    std::optional<std::string> err;
    switch (path) {
      case Path::IETF:
        if (t == 0x06)
          err = crypto(p, false, next);
        else if (t == 0x02)
          next = p + 5;
        break;
      case Path::GoogleTLS:
      case Path::Q050:
        if (t == 0x08)
          err = crypto(p, path == Path::Q050, next);
        else if (t & 0x40)
          next = p + 6;
        break;
      case Path::Q046:
      case Path::PublicHeader:
        if (t & 0x80)
          err = stream(p, t, next);
        else if (t & 0x40)
          next = p + 6;
        break;
    }
    if (err) return err;
    p = next;
  }
  return std::nullopt;
}

// The Google QUIC CHLO: "CHLO", a 16-bit little-endian entry count n, 2 unused bytes, n entries
// of (4-byte tag, 4-byte little-endian end offset), then the values. `buffer` is the assembly
// buffer, of which the first `S` bytes were filled.
ServerName parseCHLO(std::span<const uint8_t> buffer, uint64_t S) {
  const auto fail = [](std::string_view e) { return ServerName{{}, std::string(e)}; };
  S = std::min<uint64_t>(S, buffer.size());  // overlapping frames count twice in S
  if (S < 8) return fail(kErrShortCHLO);
  const uint64_t n = uint64_t{buffer[4]} | (uint64_t{buffer[5]} << 8);
  const uint64_t V = 8 + 8 * n;
  if (V > S) return fail(kErrShortCHLO);
  ServerName out;
  uint64_t previousEnd = 0;
  for (uint64_t e = 8; e < V; e += 8) {
    const uint64_t end = uint64_t{buffer[e + 4]} | (uint64_t{buffer[e + 5]} << 8) |
                         (uint64_t{buffer[e + 6]} << 16) | (uint64_t{buffer[e + 7]} << 24);
    if (std::memcmp(buffer.data() + e, kSNITag, 4) == 0) {
      if (previousEnd > end || V + end > buffer.size()) return fail(kErrSNIRange);
      out.name.assign(reinterpret_cast<const char*>(buffer.data() + V + previousEnd), end - previousEnd);
    }
    previousEnd = end;
  }
  return out;
}

// Collects the CHLO of one payload into a buffer as long as the payload and reads its SNI.
ServerName chloFromPayload(Path path, std::span<const uint8_t> payload) {
  std::vector<uint8_t> buffer(payload.size());
  uint64_t S = 0;
  auto err = walkFrames(path, payload, buffer.size(), [&](uint64_t offset, std::span<const uint8_t> data) {
    std::copy(data.begin(), data.end(), buffer.begin() + static_cast<ptrdiff_t>(offset));
    S += data.size();
    return std::optional<std::string>();
  });
  if (err) return ServerName{{}, std::move(err)};
  return parseCHLO(buffer, S);
}

// Start of the cleartext payload of a Google QUIC packet with a Q046 or a public header.
uint64_t cleartextPayloadStart(Path path, std::span<const uint8_t> d) {
  if (path == Path::Q046) {
    const auto idLength = [](unsigned x) { return x == 0 ? 0u : x + 3; };
    const uint64_t N = idLength(d[5] >> 4) + idLength(d[5] & 0x0f);
    const uint64_t g = (d[0] & 0x3f) + 1;
    return N + g + 18;
  }
  static constexpr uint64_t kHeaderLength[4] = {14, 15, 17, 13};
  return kHeaderLength[(d[0] >> 4) & 0x03] + 12;
}

}  // namespace

Status QuicClientHelloAssembler::done(ServerName result) {
  result_ = std::move(result);
  if (result_.error) return status_ = Status::Failed;
  return status_ = Status::Done;
}

Status QuicClientHelloAssembler::failed(std::string error) { return done(ServerName{{}, std::move(error)}); }

Status QuicClientHelloAssembler::Feed(std::span<const uint8_t> datagram) {
  if (status_ != Status::NeedMore) return status_;
  if (datagrams_ > 0 && datagram.size() > kQUICHelloMaxBytes - bytes_) return failed(std::string(kErrIncomplete));
  ++datagrams_;
  bytes_ += std::min(datagram.size(), kQUICHelloMaxBytes);
  const Status s = started_ ? later(datagram) : first(datagram);
  if (s == Status::NeedMore && datagrams_ >= kQUICHelloMaxDatagrams) return failed(std::string(kErrIncomplete));
  return s;
}

Status QuicClientHelloAssembler::first(std::span<const uint8_t> d) {
  Triage t = triage(d);
  if (t.error) return failed(std::move(*t.error));
  path_ = t.path;
  version_ = t.version;

  if (path_ == Path::Q046 || path_ == Path::PublicHeader) {
    const uint64_t start = cleartextPayloadStart(path_, d);
    return done(chloFromPayload(path_, d.subspan(std::min<uint64_t>(start, d.size()))));
  }

  PacketNumberOffset pn = packetNumberOffset(d);
  if (pn.error) return failed(std::move(*pn.error));
  // Decryption reads its own version from bytes 1 to 4 (the same as the dispatch version for
  // every long-header packet).
  const QUICVersionInfo* info = LookupQUICVersion(readBE32(d, 1));
  if (info == nullptr) return failed(std::string(kErrUnsupportedVersion));
  keys_ = deriveInitialKeys(*info, d.subspan(6, d[5]));
  DecryptResult plain = decryptInitialPacket(keys_, d, static_cast<int64_t>(pn.offset));
  if (plain.error) return failed(std::move(*plain.error));

  if (path_ == Path::Q050) return done(chloFromPayload(path_, plain.plaintext));

  started_ = true;
  auto err = walkFrames(path_, plain.plaintext, kQUICHelloMaxBytes,
                        [&](uint64_t offset, std::span<const uint8_t> data) -> std::optional<std::string> {
                          if (addCrypto(offset, data) == Status::Failed) return *result_.error;
                          return std::nullopt;
                        });
  if (status_ != Status::NeedMore) return status_;
  if (err) return failed(std::move(*err));
  return checkComplete();
}

Status QuicClientHelloAssembler::later(std::span<const uint8_t> d) {
  // Anything but a further Initial packet of this connection is passed over.
  const Triage t = triage(d);
  if (t.error || t.version != version_) return Status::NeedMore;
  const PacketNumberOffset pn = packetNumberOffset(d);
  if (pn.error) return Status::NeedMore;
  const DecryptResult plain = decryptInitialPacket(keys_, d, static_cast<int64_t>(pn.offset));
  if (plain.error) return Status::NeedMore;

  auto err = walkFrames(path_, plain.plaintext, kQUICHelloMaxBytes,
                        [&](uint64_t offset, std::span<const uint8_t> data) -> std::optional<std::string> {
                          if (addCrypto(offset, data) == Status::Failed) return *result_.error;
                          return std::nullopt;
                        });
  if (status_ != Status::NeedMore) return status_;
  if (err) return failed(std::move(*err));
  return checkComplete();
}

Status QuicClientHelloAssembler::addCrypto(uint64_t offset, std::span<const uint8_t> data) {
  // walkFrames has checked offset + size <= kQUICHelloMaxBytes.
  uint64_t end = offset + data.size();
  if (helloLength_ != 0) {  // only the hello itself is kept
    if (offset >= helloLength_) return Status::NeedMore;
    end = std::min(end, helloLength_);
    data = data.first(end - offset);
  }
  if (end > crypto_.size()) {
    crypto_.resize(end);
    have_.resize(end);
  }
  std::copy(data.begin(), data.end(), crypto_.begin() + static_cast<ptrdiff_t>(offset));
  std::fill(have_.begin() + static_cast<ptrdiff_t>(offset), have_.begin() + static_cast<ptrdiff_t>(end), 1);
  if (offset <= contiguous_ && end > contiguous_) {
    contiguous_ = end;
    while (contiguous_ < have_.size() && have_[contiguous_]) ++contiguous_;
  }
  if (helloLength_ == 0 && contiguous_ >= 4) {
    if (crypto_[0] != 1) return failed(std::string(kErrInvalidTLS));
    helloLength_ = 4 + ((uint64_t{crypto_[1]} << 16) | (uint64_t{crypto_[2]} << 8) | crypto_[3]);
    if (helloLength_ > kQUICHelloMaxBytes) return failed(std::string(kErrHelloTooLarge));
  }
  return Status::NeedMore;
}

Status QuicClientHelloAssembler::checkComplete() {
  if (helloLength_ == 0 || contiguous_ < helloLength_) return Status::NeedMore;
  return done(ParseClientHello(std::span<const uint8_t>(crypto_).first(helloLength_)));
}

ServerName ReadQUIC_ClientHello(std::span<const uint8_t> datagram) {
  QuicClientHelloAssembler assembler;
  if (assembler.Feed(datagram) == QuicClientHelloAssembler::Status::NeedMore) {
    // The datagram does not hold a whole ClientHello: what it holds is not a valid one.
    return ServerName{{}, std::string(kErrInvalidTLS)};
  }
  return assembler.Result();
}

}  // namespace fg::inspect
