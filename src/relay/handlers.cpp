#include "relay/handlers.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <string>
#include <string_view>

#include "core/shared.hpp"
#include "host/rule.hpp"
#include "relay/dial.hpp"
#include "relay/error_pages.hpp"
#include "relay/host_match.hpp"
#include "relay/peek_buffer.hpp"
#include "relay/relay_copy.hpp"
#include "relay/socket_io.hpp"
#include "relay/tls_reader.hpp"

namespace fg::relay {
namespace {

// The start of a connection: the bytes read so far (replayed to the upstream) and the name.
struct Opening {
  WAFBuffer start;
  std::string name;
  bool ok = false;  // false: the start could not be read; the connection is closed
};

// What differs between the relays.
struct Road {
  ConcurrentMap<RulePtr>& (*table)();
  asio::awaitable<Opening> (*readStart)(TcpSocket& client);
  std::string_view (*noRule)();      // answer when no rule matches; null: close silently
  std::string_view (*noUpstream)();  // answer when the dial fails; null: close silently
};

asio::awaitable<Opening> readHTTPStart(TcpSocket& client) {
  Opening op;
  // The read takes no room in the peek buffer while it waits for the first bytes.
  const IoResult r = co_await op.start.AsyncReadSome(client, kHostPeekSize);
  if (r.error || r.count == 0) co_return op;
  const auto bytes = op.start.Bytes();
  op.name = ParseHostToName(ScanHostLine({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
  op.ok = true;
  co_return op;
}

asio::awaitable<Opening> readHTTPSStart(TcpSocket& client) {
  Opening op;
  ClientHelloName hello = co_await ReadTLS_ClientHello(op.start, client);
  if (hello.error) co_return op;
  op.name = std::move(hello.name);
  op.ok = true;
  co_return op;
}

asio::awaitable<void> answer(TcpSocket& client, std::string_view (*page)()) {
  if (!page) co_return;
  const std::string_view text = page();
  std::error_code ignored;
  co_await asio::async_write(client, asio::buffer(text.data(), text.size()),
                             asio::redirect_error(asio::use_awaitable, ignored));
}

// The road of one connection from `from`. The client connection closes when this returns, unless
// it was handed to the relay.
asio::awaitable<void> travel(TcpSocket client, asio::ip::tcp::endpoint from, const Road& road) {
  Opening op = co_await road.readStart(client);
  if (!op.ok || op.name.empty()) co_return;
  const RulePtr rule = MatchHostRule(road.table(), op.name);
  if (!rule) {
    co_await answer(client, road.noRule);
    co_return;
  }
  const std::shared_ptr<const RuleConfig> config = rule->Config();
  auto up = co_await DialTimeout(from, config->Forward, kDialTimeout);
  if (up.error) {
    co_await answer(client, road.noUpstream);
    co_return;
  }
  // A failed replay is not checked here: the relay ends on its first failing operation.
  co_await WriteAll(up.conn, op.start.Bytes());
  RelayNonBlocking(std::move(client), std::move(up.conn));
}

const Road kHTTPRoad{&httpHosts, &readHTTPStart, &NoRulePage, &UpstreamDownPage};
const Road kHTTPSRoad{&httpsHosts, &readHTTPSStart, nullptr, nullptr};

}  // namespace

asio::awaitable<void> HandleRequestHTTP(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer) {
  return travel(std::move(conn), peer, kHTTPRoad);
}

asio::awaitable<void> HandleRequestHTTPS(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer) {
  return travel(std::move(conn), peer, kHTTPSRoad);
}

}  // namespace fg::relay
