// Reading the first TLS record of a connection through a WAFBuffer, and the server name of the
// ClientHello it carries. A thin shell over the ClientHello parser: exactly one record is read
// from the client (the header, then the body), never more than it declares, so
// `Bytes` of the buffer is afterwards that whole record, ready to be replayed.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <span>
#include <string>
#include <system_error>

#include "inspect/tls_client_hello.hpp"
#include "relay/peek_buffer.hpp"
#include "relay/relay_errors.hpp"

namespace fg::relay {

struct ClientHelloName {
  std::string name;  // lower-cased; empty without a server_name extension
  std::error_code error;  // when set, the name must be ignored
};

// Parses the handshake message in the buffer's unread bytes (a buffer holding a reassembled
// ClientHello, without a source).
ClientHelloName ParseBufferedClientHello(const WAFBuffer& buffer);

// Reads the first record of `stream` into the buffer: the 5 header bytes (read) and the body
// (unread). Does nothing unless nothing has been read through the buffer yet. The header is
// checked as it arrives, so a stream that starts with something else is refused at its first byte.
template <class Stream>
asio::awaitable<std::error_code> ReadTLS(WAFBuffer& buffer, Stream& stream) {
  if (buffer.UnreadLen() != buffer.Len()) co_return std::error_code{};
  std::array<uint8_t, inspect::kTLSRecordHeaderSize> header{};
  size_t got = 0;
  while (got < header.size()) {
    const IoResult r = co_await buffer.AsyncRead(stream, std::span(header).subspan(got));
    got += r.count;
    if (got >= 1 && header[0] != 22) co_return make_error_code(Errc::not_tls);
    if (got >= 3) {
      const unsigned version = (header[1] << 8) | header[2];
      if (version < 0x0300 || version > 0x0304) co_return make_error_code(Errc::not_tls);
    }
    if (got == header.size()) break;
    if (r.error) co_return (IsEndOfStream(r.error) && got > 0) ? make_error_code(Errc::unexpected_eof) : r.error;
    if (r.count == 0) co_return EndOfStream();
  }
  const auto length = inspect::ParseTLSRecordHeader(header);
  if (!length) co_return make_error_code(Errc::not_tls);
  const IoResult body = co_await buffer.AsyncReadFullPacket(stream, *length);
  co_return body.error;
}

// ReadTLS, then the server name of the ClientHello in the record.
template <class Stream>
asio::awaitable<ClientHelloName> ReadTLS_ClientHello(WAFBuffer& buffer, Stream& stream) {
  if (auto ec = co_await ReadTLS(buffer, stream)) co_return ClientHelloName{{}, ec};
  co_return ParseBufferedClientHello(buffer);
}

}  // namespace fg::relay
