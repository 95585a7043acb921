// WAFBuffer: the peek buffer placed in front of a connection.
//
// Reading through it pulls bytes from the source and keeps every byte it hands out, so `Bytes`
// always returns everything received so far and the start of a connection can be examined and
// then replayed to the upstream unchanged. A buffer without a source is a plain holder of bytes.
//
// The synchronous operations read from a `ByteSource`; the relay fills the buffer from its socket
// with the asynchronous counterparts `AsyncRead`, `AsyncReadFullPacket` and `AsyncReadSome`. On a
// TCP socket these read straight from the descriptor (ReadOnce) and wait only when it is empty.
// Misuse or exhausted memory ("buffer.WAFBuffer: too large", ...) is raised as `std::length_error`;
// no input of this system reaches it. Not safe for concurrent use.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <type_traits>

#include "relay/io_result.hpp"
#include "relay/relay_errors.hpp"
#include "relay/socket_io.hpp"

namespace fg::relay {

// A readable stream: one call reads once into `dst`. End of stream is `EndOfStream()`.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual IoResult Read(std::span<uint8_t> dst) = 0;
};

// A writable stream: one call writes `src`, reporting how many bytes it took.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual IoResult Write(std::span<const uint8_t> src) = 0;
};

class WAFBuffer {
 public:
  static constexpr size_t kSmallBufferSize = 64;
  static constexpr size_t kMinRead = 32768;

  // An empty buffer; `reader` (may be null) is the source reads go through to.
  explicit WAFBuffer(ByteSource* reader = nullptr) : reader_(reader) {}
  // A buffer holding `content`, read position 0, without a source.
  static WAFBuffer Of(std::span<const uint8_t> content);

  WAFBuffer(WAFBuffer&&) noexcept = default;
  WAFBuffer& operator=(WAFBuffer&&) noexcept = default;

  // Everything buffered, including bytes already read.
  std::span<const uint8_t> Bytes() const { return {buf_.get(), len_}; }
  size_t Len() const { return len_; }
  std::span<const uint8_t> UnreadBytes() const { return {buf_.get() + off_, len_ - off_}; }
  size_t UnreadLen() const { return len_ - off_; }
  size_t Cap() const { return cap_; }
  size_t Off() const { return off_; }
  bool HasReader() const { return reader_ != nullptr; }

  // Later reads return the buffered bytes again from the start.
  void Reset() { off_ = 0; }
  // Appends; never fails.
  IoResult Write(std::span<const uint8_t> bytes);
  // Buffered unread bytes first (never more); once drained, one read from the source, whose
  // bytes are kept and count as read.
  IoResult Read(std::span<uint8_t> dst);
  // Makes sure `n` unread bytes are buffered, reading them from the source.
  IoResult ReadFullPacket(size_t n);
  // Appends everything `source` delivers until its end (end of stream is no error).
  IoResult ReadFrom(ByteSource& source);
  // Writes all buffered bytes (read ones too) in one write, then empties the buffer and detaches
  // the source. On a failed or short write the buffer keeps its content.
  IoResult WriteTo(ByteSink& sink);

  // The same reads with the buffer's source being `stream`, an asynchronous read stream.
  template <class Stream> asio::awaitable<IoResult> AsyncRead(Stream& stream, std::span<uint8_t> dst);
  template <class Stream> asio::awaitable<IoResult> AsyncReadFullPacket(Stream& stream, size_t n);
  // Appends what one read of at most `max` bytes from `stream` delivers.
  template <class Stream> asio::awaitable<IoResult> AsyncReadSome(Stream& stream, size_t max);

 private:
  // Reserves n bytes after the current length; returns where they start.
  size_t grow(size_t n);
  void growSlice(size_t n);
  // Reserves room for n bytes without counting it as content; returns where it starts.
  size_t reserve(size_t n) {
    const size_t at = grow(n);
    len_ = at;
    return at;
  }
  static std::error_code fullReadError(size_t got, const std::error_code& ec);

  ByteSource* reader_ = nullptr;
  std::unique_ptr<uint8_t[]> buf_;
  size_t len_ = 0;
  size_t cap_ = 0;
  size_t off_ = 0;
};

namespace detail {

// One read from `stream` into `dst`.
inline asio::awaitable<IoResult> ReadOnce(asio::ip::tcp::socket& stream, std::span<uint8_t> dst) {
  return fg::relay::ReadOnce(stream, dst);
}
template <class Stream>
asio::awaitable<IoResult> ReadOnce(Stream& stream, std::span<uint8_t> dst) {
  std::error_code ec;
  const size_t k = co_await stream.async_read_some(asio::buffer(dst.data(), dst.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  co_return IoResult{k, ec};
}

// Scratch space of the calling thread for a read that is copied out before anything else runs.
std::span<uint8_t> Scratch();

}  // namespace detail

template <class Stream>
asio::awaitable<IoResult> WAFBuffer::AsyncRead(Stream& stream, std::span<uint8_t> dst) {
  if (off_ < len_ || dst.empty()) co_return Read(dst);
  const IoResult r = co_await detail::ReadOnce(stream, dst);
  if (r.count > 0) {
    Write(dst.first(r.count));
    off_ += r.count;
  }
  co_return r;
}

template <class Stream>
asio::awaitable<IoResult> WAFBuffer::AsyncReadFullPacket(Stream& stream, size_t n) {
  if (len_ - off_ >= n) co_return IoResult{n, {}};
  const size_t at = reserve(n);
  size_t got = 0;
  std::error_code ec;
  while (got < n) {
    const IoResult r = co_await detail::ReadOnce(stream, {buf_.get() + at + got, n - got});
    got += r.count;
    len_ = at + got;
    if (r.error) {
      ec = r.error;
      break;
    }
    if (r.count == 0) break;  // a source that makes no progress counts as ended
  }
  co_return IoResult{got, got == n ? std::error_code{} : fullReadError(got, ec)};
}

template <class Stream>
asio::awaitable<IoResult> WAFBuffer::AsyncReadSome(Stream& stream, size_t max) {
  if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
    // No room is taken while the socket has nothing to read: the bytes land in the thread's
    // scratch space and are copied in at once.
    const std::span<uint8_t> scratch = detail::Scratch();
    if (max <= scratch.size()) {
      const IoResult r = co_await detail::ReadOnce(stream, scratch.first(max));
      if (r.count > 0) Write(scratch.first(r.count));
      co_return r;
    }
  }
  const size_t at = reserve(max);
  const IoResult r = co_await detail::ReadOnce(stream, {buf_.get() + at, max});
  len_ = at + r.count;
  co_return r;
}

}  // namespace fg::relay
