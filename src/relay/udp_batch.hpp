// Batched datagram I/O: many datagrams per system call (recvmmsg, sendmmsg), never waiting.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace fg::relay {

// Receives up to kSlots datagrams in one call, each whole up to 65,535 bytes, with their source
// addresses. The slots' memory is reserved once and touched only as far as datagrams fill it.
class RecvBatch {
 public:
  static constexpr size_t kSlots = 16;

  RecvBatch();
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  // One recvmmsg without waiting: the number of datagrams received (at least 1), 0 when none was
  // waiting, or the failure as a negative errno value.
  int Receive(int fd);

  std::span<const uint8_t> Bytes(size_t i) const;
  const sockaddr* Source(size_t i) const { return reinterpret_cast<const sockaddr*>(&names_[i]); }
  socklen_t SourceLength(size_t i) const { return msgs_[i].msg_hdr.msg_namelen; }
  // The datagram did not fit its slot (only possible beyond 65,535 bytes).
  bool Truncated(size_t i) const { return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  sockaddr_storage names_[kSlots];
  iovec iov_[kSlots];
  mmsghdr msgs_[kSlots];
};

// The batch of the calling I/O thread, for relay directions that use it between two waits.
RecvBatch& ThreadRecvBatch();

// Sends the datagrams in order without waiting, to `to` or, when it is null, to the socket's
// connected peer. Returns how many went out; `error` is the failure that stopped the rest (none
// when all went out).
size_t SendDatagrams(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::span<const uint8_t>> datagrams,
                     std::error_code& error);

// A send failure that loses only the datagrams concerned (the socket's buffer is full): the relay
// goes on, as the network itself may drop datagrams.
bool IsTransientSendError(const std::error_code& ec);

}  // namespace fg::relay
