/*
 * Batches datagram I/O with recvmmsg and sendmmsg, passing MSG_DONTWAIT so that no call ever
 * blocks. RecvBatch owns one heap buffer cut into kSlots fixed slots. Each Receive reuses those
 * slots, so Bytes, Source and Truncated describe only the latest call. SendDatagrams pushes a span
 * list through a stack-sized chunk repeatedly until all datagrams are sent or a hard error stops
 * it.
 */
#include "relay/udp_batch.hpp"

#include <algorithm>
#include <cerrno>

#include "relay/udp_flow.hpp"

namespace fg::relay {

RecvBatch::RecvBatch() : data_(new uint8_t[kSlots * kMaxDatagram]) {}

int RecvBatch::Receive(int fd) {
  // The headers are rebuilt on every call because recvmmsg writes back msg_namelen, msg_flags and
  // msg_len. Otherwise a short source address from an earlier batch would shrink the space given
  // to the next one.
  for (size_t i = 0; i < kSlots; ++i) {
    iov_[i] = iovec{data_.get() + i * kMaxDatagram, kMaxDatagram};
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_name = &names_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof names_[i];
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n = ::recvmmsg(fd, msgs_, kSlots, MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // An empty socket maps to 0 so that callers wait for readability instead of treating it as a
    // failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
}

std::span<const uint8_t> RecvBatch::Bytes(size_t i) const {
  // The length is clamped to the slot size, so the span never reaches into slot i+1.
  return {data_.get() + i * kMaxDatagram, std::min<size_t>(msgs_[i].msg_len, kMaxDatagram)};
}

RecvBatch& ThreadRecvBatch() {
  thread_local RecvBatch batch;
  return batch;
}

size_t SendDatagrams(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::span<const uint8_t>> datagrams,
                     std::error_code& error) {
  // For example, 70 datagrams go out as 32, 32 and 6. A partial sendmmsg result advances `sent`
  // and the loop resumes from there.
  constexpr size_t kChunk = 32;
  error.clear();
  size_t sent = 0;
  while (sent < datagrams.size()) {
    const size_t n = std::min(kChunk, datagrams.size() - sent);
    iovec iov[kChunk];
    mmsghdr msgs[kChunk];
    for (size_t i = 0; i < n; ++i) {
      const auto d = datagrams[sent + i];
      iov[i] = iovec{const_cast<uint8_t*>(d.data()), d.size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      // A length of 0 with a null name makes the kernel use the socket's connected peer.
      msgs[i].msg_hdr.msg_namelen = to ? toLength : 0;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::system_category());
      return sent;
    }
    sent += static_cast<size_t>(r);
  }
  return sent;
}

bool IsTransientSendError(const std::error_code& ec) {
  // The category check keeps codes from other categories with equal numbers from matching.
  if (ec.category() != std::system_category()) return false;
  return ec.value() == EAGAIN || ec.value() == EWOULDBLOCK || ec.value() == ENOBUFS;
}

}  // namespace fg::relay
