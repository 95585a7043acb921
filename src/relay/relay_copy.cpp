#include "relay/relay_copy.hpp"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace fg::relay {
namespace {

constexpr uint32_t kCopyBuffer = 32768;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

Mover::~Mover() {
  if (inPipe_ == 0) PipePool::Local().Give(std::move(pipe_));
  // A pipe that still holds bytes is closed with them.
}

void Mover::release() {
  PipePool::Local().Give(std::move(pipe_));
  buf_.reset();
}

Mover::Status Mover::fail(int err) {
  error_ = {err, std::system_category()};
  if (inPipe_ > 0) {
    pipe_.Close();
    inPipe_ = 0;
  }
  release();
  return Status::Failed;
}

namespace {

// What one read or write call's return value `n` means (errno is read on failure).
struct CallResult {
  enum Kind { Moved, Retry, WouldBlock, Ended, Failed } kind;
  int err = 0;
};

CallResult readResult(ssize_t n) {
  if (n > 0) return {CallResult::Moved};
  if (n == 0) return {CallResult::Ended};
  const int e = errno;
  if (e == EINTR) return {CallResult::Retry};
  if (e == EAGAIN) return {CallResult::WouldBlock};
  return {CallResult::Failed, e};
}

CallResult writeResult(ssize_t n) {
  if (n > 0) return {CallResult::Moved};
  const int e = n < 0 ? errno : EPIPE;  // a write that takes nothing counts as a broken pipe
  if (e == EINTR) return {CallResult::Retry};
  if (e == EAGAIN) return {CallResult::WouldBlock};
  return {CallResult::Failed, e};
}

}  // namespace

Mover::Status Mover::Step(int source, int destination) {
  size_t moved = 0;
  for (;;) {
    // Bytes already taken from the source go out first: from the pipe or from the buffer.
    if (inPipe_ > 0 || bufPos_ < bufLen_) {
      const bool piped = inPipe_ > 0;
      const ssize_t m = piped ? ::splice(pipe_.ReadEnd(), nullptr, destination, nullptr, inPipe_, kSpliceFlags)
                              : ::send(destination, buf_.get() + bufPos_, bufLen_ - bufPos_, MSG_DONTWAIT | MSG_NOSIGNAL);
      const CallResult r = writeResult(m);
      switch (r.kind) {
        case CallResult::Moved:
          if (piped)
            inPipe_ -= static_cast<size_t>(m);
          else
            bufPos_ += static_cast<uint32_t>(m);
          count_ += m;
          moved += static_cast<size_t>(m);
          continue;
        case CallResult::Retry:
          continue;
        case CallResult::WouldBlock:
          return Status::NeedWrite;
        default:
          return fail(r.err);
      }
    }
    if (moved >= kStepBudget) return Status::Yield;

    // Nothing in flight: read more, into a pipe while these sockets can splice and a pipe is to
    // be had (descriptors may be exhausted), into the buffer otherwise.
    if (spliceable_ && !pipe_) pipe_ = PipePool::Local().Take();
    const bool piped = spliceable_ && pipe_;
    if (!piped && !buf_) buf_.reset(new uint8_t[kCopyBuffer]);
    const ssize_t n = piped ? ::splice(source, nullptr, pipe_.WriteEnd(), nullptr, pipe_.Capacity(), kSpliceFlags)
                            : ::recv(source, buf_.get(), kCopyBuffer, MSG_DONTWAIT);
    const CallResult r = readResult(n);
    switch (r.kind) {
      case CallResult::Moved:
        if (piped) {
          inPipe_ = static_cast<size_t>(n);
        } else {
          bufPos_ = 0;
          bufLen_ = static_cast<uint32_t>(n);
        }
        continue;
      case CallResult::Retry:
        continue;
      case CallResult::Ended:
        release();
        return Status::Ended;
      case CallResult::WouldBlock:
        release();
        return Status::NeedRead;
      case CallResult::Failed:
        if (piped && (r.err == EINVAL || r.err == ENOSYS || r.err == EOPNOTSUPP)) {
          spliceable_ = false;  // these sockets cannot splice: user space from now on
          release();
          continue;
        }
        return fail(r.err);
    }
  }
}

asio::awaitable<CopyResult> Copy(TcpSocket& src, TcpSocket& dst) {
  Mover m;
  std::error_code ec;
  for (;;) {
    switch (m.Step(src.native_handle(), dst.native_handle())) {
      case Mover::Status::NeedRead:
        co_await src.async_wait(TcpSocket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        break;
      case Mover::Status::NeedWrite:
        co_await dst.async_wait(TcpSocket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        break;
      case Mover::Status::Yield:
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        break;
      case Mover::Status::Ended:
        co_return CopyResult{m.Count(), {}};
      case Mover::Status::Failed:
        co_return CopyResult{m.Count(), m.Error()};
    }
    if (ec) co_return CopyResult{m.Count(), ec};
  }
}

namespace {

// The relay state of one connection, shared by its two pumps; the last one to finish closes both
// sockets by destroying this.
struct RelayPair {
  RelayPair(TcpSocket c, TcpSocket u) : client(std::move(c)), upstream(std::move(u)) {}
  ~RelayPair() {
    if (failed) resetIfSettled(upstream);
    // The sockets close as they are destroyed. A linger time set on the client connection when it
    // was accepted is dropped first, so that closing never blocks an I/O thread.
  }

  // Arms an abortive close when the upstream is still open for sending (it has not ended its
  // side) and has acknowledged every byte and FIN sent to it: nothing relayed can be lost, and
  // the reset leaves no TIME_WAIT behind on the client's address and port.
  static void resetIfSettled(TcpSocket& s) {
    const int fd = s.native_handle();
    if (fd < 0) return;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return;
    if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_FIN_WAIT2) return;
    int unacked = -1;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked != 0) return;
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

  // The first failure ends the other direction at once: its pending wait is cancelled.
  void fail() {
    if (failed) return;
    failed = true;
    std::error_code ignored;
    client.cancel(ignored);
    upstream.cancel(ignored);
  }

  TcpSocket client;
  TcpSocket upstream;
  Mover toUpstream;
  Mover toClient;
  bool failed = false;
};

// One direction: steps its mover and waits for readiness between steps. Each pending wait holds
// only the shared pair. With `waitFirst` it starts by waiting for the source to become readable.
void pump(std::shared_ptr<RelayPair> p, bool up, bool waitFirst = false) {
  if (p->failed) return;
  TcpSocket& src = up ? p->client : p->upstream;
  TcpSocket& dst = up ? p->upstream : p->client;
  Mover& m = up ? p->toUpstream : p->toClient;
  auto resume = [p, up](const std::error_code& ec) mutable {
    if (ec) {
      p->fail();
      return;
    }
    pump(std::move(p), up);
  };
  if (waitFirst) {
    src.async_wait(TcpSocket::wait_read, std::move(resume));
    return;
  }
  switch (m.Step(src.native_handle(), dst.native_handle())) {
    case Mover::Status::NeedRead:
      src.async_wait(TcpSocket::wait_read, std::move(resume));
      return;
    case Mover::Status::NeedWrite:
      dst.async_wait(TcpSocket::wait_write, std::move(resume));
      return;
    case Mover::Status::Yield:
      asio::post(src.get_executor(), [resume = std::move(resume)]() mutable { resume({}); });
      return;
    case Mover::Status::Ended: {
      std::error_code ec;
      dst.shutdown(TcpSocket::shutdown_send, ec);
      if (ec) p->fail();
      return;
    }
    case Mover::Status::Failed:
      p->fail();
      return;
  }
}

}  // namespace

void Relay(TcpSocket client, TcpSocket upstream) {
  // The moves below go straight to the descriptors, which must not block. Sockets that have
  // already waited through the context are non-blocking; only the others need the call.
  std::error_code ec;
  if (!client.native_non_blocking()) client.native_non_blocking(true, ec);
  if (!upstream.native_non_blocking()) upstream.native_non_blocking(true, ec);
  RelayNonBlocking(std::move(client), std::move(upstream));
}

void RelayNonBlocking(TcpSocket client, TcpSocket upstream) {
  auto pair = std::make_shared<RelayPair>(std::move(client), std::move(upstream));
  const auto ex = pair->client.get_executor();
  asio::dispatch(ex, [pair = std::move(pair)]() mutable {
    // The client has just been read up to what it sent first and most often waits for the
    // upstream's answer now, so its direction starts by waiting rather than by trying to read.
    pump(pair, true, true);
    pump(std::move(pair), false);
  });
}

}  // namespace fg::relay
