// TimeoutConn: a connection whose every read first renews its read deadline, so `Timeout` limits
// how long one read may wait, not how long the connection may live. Writes, closing and the
// addresses are the wrapped connection's own: use `Conn` directly. The wrapper owns `Conn`.
#pragma once

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "relay/peek_buffer.hpp"

namespace fg::relay {

template <class C>
class TimeoutConn {
 public:
  TimeoutConn(C conn, std::chrono::nanoseconds timeout) : Conn(std::move(conn)), Timeout(timeout) {}

  C Conn;
  std::chrono::nanoseconds Timeout;

  // One read (one datagram for a datagram socket) that fails with asio::error::timed_out when
  // nothing arrives within Timeout. Bytes that arrive are never dropped.
  asio::awaitable<IoResult> Read(asio::mutable_buffer dst) {
    asio::steady_timer deadline(Conn.get_executor(), Timeout);
    auto [order, ec, n, timerErr] =
        co_await asio::experimental::make_parallel_group(readOp(dst), deadline.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timerErr;
    if (order[0] == 0 || n > 0) co_return IoResult{n, ec};
    co_return IoResult{0, asio::error::timed_out};
  }

 private:
  auto readOp(asio::mutable_buffer dst) {
    if constexpr (requires { Conn.async_receive(dst, asio::experimental::deferred); })
      return Conn.async_receive(dst, asio::experimental::deferred);
    else
      return Conn.async_read_some(dst, asio::experimental::deferred);
  }
};

}  // namespace fg::relay
