// Reading the server name a QUIC client asks for from its Initial packets. Pure functions over the
// datagrams' bytes, which are never changed (the relay forwards them as received).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/quic_decrypt.hpp"
#include "inspect/tls_client_hello.hpp"

namespace fg::inspect {

inline constexpr std::string_view kErrNotQUIC = "not quic connection";

// A datagram carrying a client Initial packet is at least this long.
inline constexpr size_t kQUICMinInitialDatagram = 1200;
// The largest UDP datagram; every size up to it is handled.
inline constexpr size_t kQUICMaxDatagram = 65535;

// Limits for following a ClientHello over several datagrams of one flow: at most this many
// datagrams, at most this many datagram bytes in all (which also bounds the handshake data kept),
// and at most this long from the first datagram (the caller keeps the time).
inline constexpr size_t kQUICHelloMaxDatagrams = 8;
inline constexpr size_t kQUICHelloMaxBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kQUICHelloMaxWait{1000};

// The server name of the ClientHello carried by the first packet of `datagram`, from this one
// datagram alone. On the TLS paths (version 1, the IETF drafts, the version 2 draft, T050, T051)
// the name is lower-cased; on the Google QUIC CHLO paths (Q039, Q043, Q044, Q046, Q050) it is
// returned as stored. An empty name without error means the hello names no server.
ServerName ReadQUIC_ClientHello(std::span<const uint8_t> datagram);

// Follows a ClientHello that a client spreads over several Initial packets, one per datagram.
// Feed the flow's datagrams in arrival order. The first must be a client Initial packet; its
// version and Destination Connection ID give the keys for all later ones. Later datagrams that
// are not Initial packets of the same connection (too short, other packet types, failing
// authentication) are passed over. CRYPTO data is merged by offset into a buffer sized by the
// ClientHello's own length. Holds no references to the datagrams.
class QuicClientHelloAssembler {
 public:
  enum class Status { NeedMore, Done, Failed };
  // How a version's handshake is carried (see the version table in the .cpp).
  enum class Path { IETF, GoogleTLS, Q050, Q046, PublicHeader };

  Status Feed(std::span<const uint8_t> datagram);

  Status status() const { return status_; }
  // Done: the server name (possibly empty) and no error. Failed: the error.
  const ServerName& Result() const { return result_; }
  size_t Datagrams() const { return datagrams_; }

 private:
  Status first(std::span<const uint8_t> datagram);
  Status later(std::span<const uint8_t> datagram);
  Status addCrypto(uint64_t offset, std::span<const uint8_t> data);
  Status checkComplete();
  Status done(ServerName result);
  Status failed(std::string error);

  Status status_ = Status::NeedMore;
  ServerName result_;
  size_t datagrams_ = 0;
  size_t bytes_ = 0;

  bool started_ = false;
  Path path_ = Path::IETF;
  uint32_t version_ = 0;
  QUICInitialKeys keys_{};

  std::vector<uint8_t> crypto_;   // the CRYPTO stream from offset 0, as far as any data reached
  std::vector<uint8_t> have_;     // 1 for each byte of crypto_ that arrived
  uint64_t contiguous_ = 0;       // crypto_[0, contiguous_) all arrived
  uint64_t helloLength_ = 0;      // 4 + the handshake body length, once known
};

}  // namespace fg::inspect
