#include "relay/quic_handler.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/shared.hpp"
#include "host/rule.hpp"
#include "inspect/quic_client_hello.hpp"
#include "relay/dial.hpp"
#include "relay/host_match.hpp"
#include "relay/timeout_conn.hpp"
#include "relay/udp_batch.hpp"
#include "relay/udp_relay.hpp"

namespace fg::relay {
namespace {

using Clock = std::chrono::steady_clock;
using inspect::QuicClientHelloAssembler;

// The start of a flow: every datagram read so far (replayed to the upstream) and the name.
struct QuicOpening {
  std::vector<Datagram> datagrams;
  std::string name;
  bool ok = false;  // false: no ClientHello could be read; the flow is closed
};

asio::awaitable<QuicOpening> readQuicStart(TimeoutConn<UdpConn>& client) {
  QuicOpening op;
  // The first datagram, read once through the wrapper.
  {
    std::unique_ptr<uint8_t[]> first(new uint8_t[kMaxDatagram]);
    const IoResult r = co_await client.Read(asio::buffer(first.get(), kMaxDatagram));
    if (r.error) co_return op;
    op.datagrams.emplace_back(first.get(), first.get() + r.count);
  }
  QuicClientHelloAssembler hello;
  auto status = hello.Feed(op.datagrams.front());
  // A ClientHello that goes on in later Initial packets: follow it for a short, bounded time (the
  // assembler bounds the datagrams and bytes).
  const auto giveUp = Clock::now() + inspect::kQUICHelloMaxWait;
  while (status == QuicClientHelloAssembler::Status::NeedMore) {
    ReceiveResult next = co_await client.Conn.Receive(std::min(giveUp, Clock::now() + client.Timeout));
    if (next.error) co_return op;
    op.datagrams.push_back(std::move(next.datagram));
    status = hello.Feed(op.datagrams.back());
  }
  if (status != QuicClientHelloAssembler::Status::Done) co_return op;
  op.name = hello.Result().name;
  op.ok = true;
  co_return op;
}

}  // namespace

asio::awaitable<void> HandleRequestHTTPS_UDP(UdpConn conn) {
  TimeoutConn<UdpConn> client(std::move(conn), kFlowIdleTimeout);
  QuicOpening op = co_await readQuicStart(client);
  if (!op.ok || op.name.empty()) co_return;
  const RulePtr rule = MatchHostRule(httpsHosts(), op.name);
  if (!rule) co_return;
  const std::shared_ptr<const RuleConfig> config = rule->Config();
  auto up = co_await DialTimeout(client.Conn.RemoteAddr(), config->Forward, kDialTimeout);
  if (up.error) co_return;
  // Every datagram read so far, unchanged and in order; a failed replay is not checked here: the
  // relay ends on its first failing operation.
  std::vector<std::span<const uint8_t>> replay(op.datagrams.begin(), op.datagrams.end());
  std::error_code ignored;
  SendDatagrams(up.conn.native_handle(), nullptr, 0, replay, ignored);
  RelayDatagrams(std::move(client), TimeoutConn<asio::ip::udp::socket>(std::move(up.conn), kFlowIdleTimeout));
}

}  // namespace fg::relay
