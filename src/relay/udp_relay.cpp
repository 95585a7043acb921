#include "relay/udp_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "relay/udp_batch.hpp"

namespace fg::relay {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Batches a direction moves in a row before it lets other work of its context run.
constexpr unsigned kRoundsBeforeYield = 8;

// One relayed flow, shared by its two directions and its idle watch; the last of them to finish
// closes both sides by destroying it.
struct DatagramRelay {
  DatagramRelay(TimeoutConn<UdpConn> c, TimeoutConn<udp::socket> u)
      : client(std::move(c)), upstream(std::move(u)), idle(upstream.Conn.get_executor()) {}

  // Ends both directions at once: their waits fail as the two sides close.
  void end() {
    if (ended) return;
    ended = true;
    client.Conn.Close();
    std::error_code ignored;
    upstream.Conn.close(ignored);
    idle.cancel();
  }

  TimeoutConn<UdpConn> client;
  TimeoutConn<udp::socket> upstream;
  // The idle limits: each direction's wait for its next datagram is limited by its wrapper's
  // Timeout, counted from its last datagram. One timer serves both and is set again only when it
  // fires, so a busy flow costs no timer work per datagram.
  asio::steady_timer idle;
  Clock::time_point lastFromClient = Clock::now();
  Clock::time_point lastFromUpstream = lastFromClient;
  bool ended = false;
};

void watchIdle(std::shared_ptr<DatagramRelay> r) {
  const auto clientDue = r->lastFromClient + r->client.Timeout;
  const auto upstreamDue = r->lastFromUpstream + r->upstream.Timeout;
  r->idle.expires_at(std::min(clientDue, upstreamDue));
  r->idle.async_wait([r](const std::error_code& ec) mutable {
    if (ec || r->ended) return;
    const auto now = Clock::now();
    if (now >= r->lastFromClient + r->client.Timeout || now >= r->lastFromUpstream + r->upstream.Timeout) {
      r->end();
      return;
    }
    watchIdle(std::move(r));
  });
}

// Client to upstream: the flow's datagrams, taken as they queue up, sent on the upstream socket.
asio::awaitable<void> clientToUpstream(std::shared_ptr<DatagramRelay> r) {
  std::vector<Datagram> batch;
  std::array<std::span<const uint8_t>, RecvBatch::kSlots> spans;
  unsigned rounds = 0;
  while (!r->ended) {
    ReceiveResult got = co_await r->client.Conn.Receive(Clock::time_point::max());
    if (got.error || r->ended) break;
    batch.push_back(std::move(got.datagram));
    r->client.Conn.Flow().TryReceive(batch, RecvBatch::kSlots - 1);
    r->lastFromClient = Clock::now();
    for (size_t i = 0; i < batch.size(); ++i) spans[i] = batch[i];
    std::error_code ec;
    SendDatagrams(r->upstream.Conn.native_handle(), nullptr, 0, std::span(spans.data(), batch.size()), ec);
    batch.clear();
    if (ec && !IsTransientSendError(ec)) break;
    if (++rounds >= kRoundsBeforeYield) {
      rounds = 0;
      co_await asio::post(r->upstream.Conn.get_executor(), asio::use_awaitable);
    }
  }
  r->end();
}

// Upstream to client: the upstream socket's datagrams, read in batches into the thread's batch
// (used only between two waits) and sent to the client from the listening socket.
asio::awaitable<void> upstreamToClient(std::shared_ptr<DatagramRelay> r) {
  std::array<std::span<const uint8_t>, RecvBatch::kSlots> spans;
  unsigned rounds = 0;
  while (!r->ended) {
    RecvBatch& batch = ThreadRecvBatch();
    const int n = batch.Receive(r->upstream.Conn.native_handle());
    if (n < 0) break;  // a read failure (the upstream refused the flow, ...) ends the relay
    if (n > 0) {
      r->lastFromUpstream = Clock::now();
      for (int i = 0; i < n; ++i) spans[i] = batch.Bytes(i);
      std::error_code ec;
      r->client.Conn.Flow().Send(std::span(spans.data(), static_cast<size_t>(n)), ec);
      if (ec && !IsTransientSendError(ec)) break;
      if (static_cast<size_t>(n) == RecvBatch::kSlots) {
        if (++rounds >= kRoundsBeforeYield) {
          rounds = 0;
          co_await asio::post(r->upstream.Conn.get_executor(), asio::use_awaitable);
        }
        continue;
      }
    }
    rounds = 0;
    std::error_code ec;
    co_await r->upstream.Conn.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  r->end();
}

}  // namespace

void RelayDatagrams(TimeoutConn<UdpConn> client, TimeoutConn<udp::socket> upstream) {
  auto r = std::make_shared<DatagramRelay>(std::move(client), std::move(upstream));
  const auto ex = r->upstream.Conn.get_executor();
  asio::dispatch(ex, [r = std::move(r), ex]() mutable {
    watchIdle(r);
    asio::co_spawn(ex, clientToUpstream(r), asio::detached);
    asio::co_spawn(ex, upstreamToClient(std::move(r)), asio::detached);
  });
}

}  // namespace fg::relay
