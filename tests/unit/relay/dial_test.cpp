#include "relay/dial.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fg::relay {
namespace {

using namespace testing;
using asio::ip::make_address;

struct Upstream {
  explicit Upstream(asio::io_context& ctx) : acc(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::string Address() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
  tcp::acceptor acc;
};

TEST(DialTimeout, ConnectsFromTheGivenAddressAndPort) {
  Loop loop;
  Upstream up(loop.ctx);
  // The "client" address: another loopback address and a fixed port.
  const tcp::endpoint client(make_address("127.0.0.2"), 47123);
  for (const auto& local : {client, tcp::endpoint(make_address("::ffff:127.0.0.2"), 47124)}) {
    auto r = loop.Run([&]() -> asio::awaitable<DialResult<tcp::socket>> {
      co_return co_await DialTimeout(local, up.Address(), kDialTimeout);
    });
    ASSERT_FALSE(r.error) << r.error.message();
    tcp::socket accepted(loop.ctx);
    up.acc.accept(accepted);
    EXPECT_EQ(accepted.remote_endpoint().address().to_string(), "127.0.0.2");
    EXPECT_EQ(accepted.remote_endpoint().port(), local.port());
    const int fd = r.conn.native_handle();
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    EXPECT_EQ(v, 15);
    ::getsockopt(fd, SOL_IP, IP_TRANSPARENT, &v, &len);
    EXPECT_EQ(v, 1);
    loop.Call([&] {
      r.conn.close();
      accepted.close();
      return 0;
    });
  }
}

TEST(DialTimeout, Failures) {
  Loop loop;
  tcp::acceptor closed(loop.ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string refused = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  const tcp::endpoint v4(make_address("127.0.0.3"), 0);
  struct Case {
    std::string name;
    tcp::endpoint local;
    std::string address;
    std::error_code want;
  };
  const Case cases[] = {
      {"refused", v4, refused, asio::error::connection_refused},
      {"ipv6 client", tcp::endpoint(make_address("::1"), 0), refused,
       std::make_error_code(std::errc::address_family_not_supported)},
      {"ipv6 upstream", v4, "[::1]:80", std::make_error_code(std::errc::address_family_not_supported)},
      {"no port", v4, "127.0.0.1", std::make_error_code(std::errc::invalid_argument)},
      {"bad port", v4, "127.0.0.1:http-nope", std::make_error_code(std::errc::invalid_argument)},
  };
  for (const Case& c : cases) {
    auto r = loop.Run([&]() -> asio::awaitable<DialResult<tcp::socket>> {
      co_return co_await DialTimeout(c.local, c.address, kDialTimeout);
    });
    EXPECT_EQ(r.error, c.want) << c.name << ": " << r.error.message();
    loop.Call([&] {
      r.conn.close();
      return 0;
    });
  }
}

TEST(DialTimeout, HostNamesResolveToIPv4) {
  Loop loop;
  Upstream up(loop.ctx);
  const std::string address = "localhost:" + std::to_string(up.acc.local_endpoint().port());
  auto r = loop.Run([&]() -> asio::awaitable<DialResult<tcp::socket>> {
    co_return co_await DialTimeout(tcp::endpoint(make_address("127.0.0.4"), 0), address, kDialTimeout);
  });
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_TRUE(r.conn.remote_endpoint().address().is_v4());
  loop.Call([&] {
    r.conn.close();
    return 0;
  });
}

TEST(DialTimeout, UdpIsConnectedFromTheClientAddress) {
  Loop loop;
  asio::ip::udp::socket server(loop.ctx, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = "127.0.0.1:" + std::to_string(server.local_endpoint().port());
  const asio::ip::udp::endpoint client(make_address("127.0.0.5"), 47200);
  auto r = loop.Run([&]() -> asio::awaitable<DialResult<asio::ip::udp::socket>> {
    co_return co_await DialTimeout(client, address, kDialTimeout);
  });
  ASSERT_FALSE(r.error) << r.error.message();
  r.conn.send(asio::buffer("datagram", 8));
  char buf[16];
  asio::ip::udp::endpoint from;
  EXPECT_EQ(server.receive_from(asio::buffer(buf), from), 8u);
  EXPECT_EQ(from, client);
  loop.Call([&] {
    r.conn.close();
    server.close();
    return 0;
  });
}

}  // namespace
}  // namespace fg::relay
