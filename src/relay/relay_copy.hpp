// Moving the bytes of a relayed connection: one direction (`Copy`) and the pair of them (`Relay`).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <system_error>

#include "relay/pipe_pool.hpp"

namespace fg::relay {

using TcpSocket = asio::ip::tcp::socket;

struct CopyResult {
  int64_t count = 0;
  std::error_code error;  // absent when the source ended cleanly
};

// Moves the bytes of one direction between two non-blocking sockets as far as it can without
// waiting. The bytes move inside the kernel through a pooled pipe, taken only while bytes are in
// flight; where splicing is impossible, through a 32768-byte buffer held only while bytes flow.
// Runs on the thread of the sockets' context (the pipe pool is per thread).
class Mover {
 public:
  enum class Status {
    NeedRead,   // the source has nothing now: wait until it is readable
    NeedWrite,  // the destination is full: wait until it is writable
    Yield,      // moved a fair share: let other connections run, then step again
    Ended,      // the source reported end of stream; everything read was written
    Failed,     // a read or write failed: Error()
  };

  Mover() = default;
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;
  ~Mover();

  Status Step(int source, int destination);
  int64_t Count() const { return count_; }
  std::error_code Error() const { return error_; }

  // Bytes moved in one step before it yields.
  static constexpr size_t kStepBudget = 1024 * 1024;

 private:
  Status fail(int err);
  void release();  // gives back an empty pipe and drops the buffer

  Pipe pipe_;
  size_t inPipe_ = 0;  // bytes in the pipe, not yet written
  std::unique_ptr<uint8_t[]> buf_;
  uint32_t bufPos_ = 0;
  uint32_t bufLen_ = 0;
  bool spliceable_ = true;
  int64_t count_ = 0;
  std::error_code error_;
};

// Moves the bytes arriving on `src` to `dst` until `src` reports end of stream (no error) or a
// read or write fails. Both sockets must be non-blocking and belong to the calling coroutine's
// context. Neither socket is shut down or closed here.
asio::awaitable<CopyResult> Copy(TcpSocket& src, TcpSocket& dst);

// Relays between the client and the upstream connection (both on one context) and owns both.
// End of stream from one side shuts down writing on the other, so a half-closing peer still
// gets everything the other side sends. Both connections are closed once both directions have
// ended, or as soon as either fails. Returns at once: each direction runs as a small
// readiness-driven pump, so an idle relayed connection holds no coroutine frame, no buffer and
// no pipe.
//
// On the final close the upstream connection is reset instead of closed gracefully when it failed
// with everything relayed to it acknowledged and the upstream still open: a transparent upstream
// socket would otherwise linger in TIME_WAIT holding the client's address and port.
void Relay(TcpSocket client, TcpSocket upstream);
// Relay for two sockets whose descriptors are known to be non-blocking already.
void RelayNonBlocking(TcpSocket client, TcpSocket upstream);

}  // namespace fg::relay
