// Moving the bytes of a relayed connection: one direction (`Copy`) and the pair of them (`Relay`).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <system_error>

namespace fg::relay {

using TcpSocket = asio::ip::tcp::socket;

struct CopyResult {
  int64_t count = 0;
  std::error_code error;  // absent when the source ended cleanly
};

// Moves the bytes arriving on `src` to `dst` until `src` reports end of stream (no error) or a
// read or write fails. Both sockets must be non-blocking and belong to the calling thread's
// context. The bytes move inside the kernel through a pooled pipe, taken only while bytes are in
// flight; where that is impossible, through a 32768-byte buffer held only while bytes flow.
// Neither socket is shut down or closed here.
asio::awaitable<CopyResult> Copy(TcpSocket& src, TcpSocket& dst);

// Relays between the client and the upstream connection (both on one context) and owns both.
// End of stream from one side shuts down writing on the other, so a half-closing peer still
// gets everything the other side sends. Both connections are closed once both directions have
// ended, or as soon as either fails. Returns at once; two tasks do the work.
//
// On the final close the upstream connection is reset instead of closed gracefully when it failed
// with everything relayed to it acknowledged and the upstream still open: a transparent upstream
// socket would otherwise linger in TIME_WAIT holding the client's address and port.
void Relay(TcpSocket client, TcpSocket upstream);

}  // namespace fg::relay
