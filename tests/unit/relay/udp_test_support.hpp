// Helpers of the UDP listener and relay tests: test clients and a listener whose flows run on a
// loop of their own.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "relay/udp_listener.hpp"
#include "test_support.hpp"

namespace fg::relay::testing {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A blocking UDP socket of a test client, bound to a loopback port of its own.
struct UdpClient {
  // `shared`: the port may be bound again (as the relay binds the client's address upstream).
  explicit UdpClient(int family = AF_INET, bool shared = false) : sock(::socket(family, SOCK_DGRAM, 0)), family(family) {
    SetTimeouts(sock.fd, 5);
    const int one = 1;
    if (shared) ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    } else {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      EXPECT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
  }
  unsigned short Port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  void SendTo(const udp::endpoint& to, const std::string& data) const {
    const ssize_t n = ::sendto(sock.fd, data.data(), data.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    ASSERT_EQ(n, static_cast<ssize_t>(data.size())) << std::strerror(errno);
  }
  // One datagram and where it came from; empty when none came within the socket's time-out.
  std::pair<std::string, udp::endpoint> Recv() const {
    std::string buf(70000, '\0');
    udp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    const ssize_t n = ::recvfrom(sock.fd, buf.data(), buf.size(), 0, from.data(), &len);
    if (n < 0) return {};
    from.resize(len);
    buf.resize(static_cast<size_t>(n));
    return {buf, from};
  }
  Fd sock;
  int family;
};

// A listener whose demultiplexer and accept side run on one loop. Its flows run on a loop of their
// own, as in the agent (flows spread over the I/O pool), or, with `oneLoop`, on the listener's
// loop: tests that leave flows or relays running when they end need that, because objects of one
// loop that are still held by work queued on another would outlive their loop at teardown.
struct UdpFixture {
  explicit UdpFixture(std::string_view address = "127.0.0.1:0", bool oneLoop = false)
      : flowLoop(oneLoop ? listenerLoop : ownFlowLoop) {
    UdpListenResult r =
        ListenUDP(listenerLoop.ctx, address, [this] { return asio::any_io_executor(flowLoop.ctx.get_executor()); });
    EXPECT_TRUE(r.listener) << r.error;
    listener = std::move(r.listener);
    if (listener) local = listener->LocalAddr();
  }
  ~UdpFixture() { listener.reset(); }

  // Where a client of `family` sends to reach the listener.
  udp::endpoint To(int family = AF_INET) const {
    if (local.address().is_unspecified())
      return udp::endpoint(family == AF_INET6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                              : asio::ip::address(asio::ip::address_v4::loopback()),
                           local.port());
    return local;
  }
  UdpConn Accept() {
    UdpAcceptResult r = listenerLoop.Run([&] { return listener->Accept(); });
    EXPECT_FALSE(r.error) << r.error.message();
    return std::move(r.conn);
  }
  ReceiveResult Receive(UdpConn& conn, std::chrono::milliseconds limit = 5s) {
    return flowLoop.Run([&] { return conn.Receive(Clock::now() + limit); });
  }
  std::string ReceiveText(UdpConn& conn) {
    ReceiveResult r = Receive(conn);
    EXPECT_FALSE(r.error) << r.error.message();
    return std::string(r.datagram.begin(), r.datagram.end());
  }

  Loop ownFlowLoop;
  Loop listenerLoop;
  Loop& flowLoop;
  std::unique_ptr<UdpListener> listener;
  udp::endpoint local;  // where the listener listens
};

inline std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace fg::relay::testing
