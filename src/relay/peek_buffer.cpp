#include "relay/peek_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace fg::relay {
namespace {

constexpr size_t kMaxInt = static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max());

[[noreturn]] void tooLarge() { throw std::length_error("buffer.WAFBuffer: too large"); }

}  // namespace

std::span<uint8_t> detail::Scratch() {
  thread_local uint8_t scratch[16384];
  return scratch;
}

WAFBuffer WAFBuffer::Of(std::span<const uint8_t> content) {
  WAFBuffer b;
  b.Write(content);
  return b;
}

size_t WAFBuffer::grow(size_t n) {
  if (cap_ - len_ >= n) {
    const size_t at = len_;
    len_ += n;
    return at;
  }
  if (!buf_ && n <= kSmallBufferSize) {
    buf_.reset(new uint8_t[kSmallBufferSize]());
    cap_ = kSmallBufferSize;
    len_ = n;
    return 0;
  }
  if (n > kMaxInt || cap_ > kMaxInt - cap_ - n) tooLarge();
  const size_t at = len_;
  growSlice(n);
  len_ = at + n;
  return at;
}

void WAFBuffer::growSlice(size_t n) {
  const size_t c = std::max(len_ + n, 2 * cap_);
  std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[c]());
  if (!fresh) tooLarge();
  if (len_ > 0) std::memcpy(fresh.get(), buf_.get(), len_);
  buf_ = std::move(fresh);
  cap_ = c;
}

IoResult WAFBuffer::Write(std::span<const uint8_t> bytes) {
  const size_t at = grow(bytes.size());
  if (!bytes.empty()) std::memcpy(buf_.get() + at, bytes.data(), bytes.size());
  return {bytes.size(), {}};
}

IoResult WAFBuffer::Read(std::span<uint8_t> dst) {
  if (off_ < len_) {
    const size_t k = std::min(dst.size(), len_ - off_);
    if (k > 0) std::memcpy(dst.data(), buf_.get() + off_, k);
    off_ += k;
    return {k, {}};
  }
  if (dst.empty()) return {0, {}};
  if (!reader_) return {0, EndOfStream()};
  IoResult r = reader_->Read(dst);
  if (r.count > 0) {
    Write(dst.first(r.count));
    off_ += r.count;
  }
  return r;
}

std::error_code WAFBuffer::fullReadError(size_t got, const std::error_code& ec) {
  if (IsEndOfStream(ec) || !ec) return got > 0 ? make_error_code(Errc::unexpected_eof) : EndOfStream();
  return ec;
}

IoResult WAFBuffer::ReadFullPacket(size_t n) {
  if (len_ - off_ >= n) return {n, {}};
  if (!reader_) return {0, {}};
  const size_t at = reserve(n);
  size_t got = 0;
  std::error_code ec;
  while (got < n) {
    IoResult r = reader_->Read({buf_.get() + at + got, n - got});
    got += r.count;
    if (r.error) {
      ec = r.error;
      break;
    }
    if (r.count == 0) break;  // a source that makes no progress counts as ended
  }
  len_ = at + got;
  return {got, got == n ? std::error_code{} : fullReadError(got, ec)};
}

IoResult WAFBuffer::ReadFrom(ByteSource& source) {
  size_t total = 0;
  for (;;) {
    const size_t at = reserve(kMinRead);
    IoResult r = source.Read({buf_.get() + at, cap_ - at});
    len_ = at + r.count;
    total += r.count;
    if (IsEndOfStream(r.error)) return {total, {}};
    if (r.error) return {total, r.error};
  }
}

IoResult WAFBuffer::WriteTo(ByteSink& sink) {
  size_t written = 0;
  if (len_ > 0) {
    IoResult r = sink.Write(Bytes());
    if (r.count > len_) throw std::length_error("buffer.WAFBuffer.WriteTo: invalid Write count");
    written = r.count;
    if (r.error) return {written, r.error};
    if (written != len_) return {written, make_error_code(Errc::short_write)};
  }
  reader_ = nullptr;
  len_ = 0;
  off_ = 0;
  return {written, {}};
}

}  // namespace fg::relay
