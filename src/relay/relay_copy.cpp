#include "relay/relay_copy.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "relay/pipe_pool.hpp"

namespace fg::relay {
namespace {

constexpr size_t kSpliceChunk = 1 << 16;  // a pipe's default capacity
constexpr size_t kCopyBuffer = 32768;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

std::error_code errnoCode(int e) { return {e, std::system_category()}; }

// The relay state of one connection: both sockets, shared by the two direction tasks; the last
// one to finish closes both.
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

  TcpSocket client;
  TcpSocket upstream;
  bool failed = false;
};

asio::awaitable<void> direction(std::shared_ptr<RelayPair> p, bool toUpstream) {
  TcpSocket& src = toUpstream ? p->client : p->upstream;
  TcpSocket& dst = toUpstream ? p->upstream : p->client;
  const CopyResult r = co_await Copy(src, dst);
  if (!r.error && !p->failed) {
    std::error_code ec;
    dst.shutdown(TcpSocket::shutdown_send, ec);
    if (!ec) co_return;
  }
  if (!p->failed) {
    // The first failure ends the other direction at once: its pending wait is cancelled.
    p->failed = true;
    std::error_code ignored;
    p->client.cancel(ignored);
    p->upstream.cancel(ignored);
  }
}

}  // namespace

asio::awaitable<CopyResult> Copy(TcpSocket& src, TcpSocket& dst) {
  CopyResult res;
  const int in = src.native_handle();
  const int out = dst.native_handle();
  bool spliceable = true;
  std::unique_ptr<uint8_t[]> buf;  // the user-space fallback, held only while bytes flow
  std::error_code ec;
  for (;;) {
    if (spliceable) {
      Pipe pipe = PipePool::Local().Take();
      if (pipe) {
        const ssize_t n = ::splice(in, nullptr, pipe.WriteEnd(), nullptr, kSpliceChunk, kSpliceFlags);
        const int readErr = n < 0 ? errno : 0;
        if (n > 0) {
          size_t left = static_cast<size_t>(n);
          while (left > 0) {
            const ssize_t m = ::splice(pipe.ReadEnd(), nullptr, out, nullptr, left, kSpliceFlags);
            if (m > 0) {
              left -= static_cast<size_t>(m);
              res.count += m;
              continue;
            }
            const int e = m < 0 ? errno : EPIPE;
            if (e == EINTR) continue;
            if (e != EAGAIN) {
              res.error = errnoCode(e);
              co_return res;  // the pipe may hold bytes: it is closed, not pooled
            }
            co_await dst.async_wait(TcpSocket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
              res.error = ec;
              co_return res;
            }
          }
          PipePool::Local().Give(std::move(pipe));
          continue;
        }
        PipePool::Local().Give(std::move(pipe));
        if (n == 0) co_return res;  // end of stream
        if (readErr == EINTR) continue;
        if (readErr == EAGAIN) {
          co_await src.async_wait(TcpSocket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            res.error = ec;
            co_return res;
          }
          continue;
        }
        if (readErr != EINVAL && readErr != ENOSYS && readErr != EOPNOTSUPP) {
          res.error = errnoCode(readErr);
          co_return res;
        }
        spliceable = false;  // these sockets cannot splice: copy through user space from now on
        continue;
      }
      // No pipe to be had (descriptors exhausted): this round goes through user space.
    }
    if (!buf) buf.reset(new uint8_t[kCopyBuffer]);
    const ssize_t n = ::recv(in, buf.get(), kCopyBuffer, MSG_DONTWAIT);
    if (n > 0) {
      size_t done = 0;
      while (done < static_cast<size_t>(n)) {
        const ssize_t m = ::send(out, buf.get() + done, static_cast<size_t>(n) - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (m > 0) {
          done += static_cast<size_t>(m);
          res.count += m;
          continue;
        }
        const int e = m < 0 ? errno : EPIPE;
        if (e == EINTR) continue;
        if (e != EAGAIN) {
          res.error = errnoCode(e);
          co_return res;
        }
        co_await dst.async_wait(TcpSocket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          res.error = ec;
          co_return res;
        }
      }
      continue;
    }
    if (n == 0) co_return res;
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN) {
      res.error = errnoCode(e);
      co_return res;
    }
    buf.reset();
    co_await src.async_wait(TcpSocket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      res.error = ec;
      co_return res;
    }
  }
}

void Relay(TcpSocket client, TcpSocket upstream) {
  std::error_code ec;
  client.non_blocking(true, ec);
  upstream.non_blocking(true, ec);
  auto pair = std::make_shared<RelayPair>(std::move(client), std::move(upstream));
  const auto ex = pair->client.get_executor();
  asio::co_spawn(ex, direction(pair, true), asio::detached);
  asio::co_spawn(ex, direction(std::move(pair), false), asio::detached);
}

}  // namespace fg::relay
