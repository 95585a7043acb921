#include "relay/udp_relay.hpp"

#include <gtest/gtest.h>

#include "udp_test_support.hpp"

namespace fg::relay {
namespace {

using namespace testing;

// A flow of the fixture's listener relayed to a plain UDP "upstream" socket on loopback.
struct RelayedFlow {
  explicit RelayedFlow(std::chrono::milliseconds timeout, bool refusing = false) {
    if (refusing) {  // an upstream port where nothing listens
      UdpClient gone;
      upstreamPort = gone.Port();
    } else {
      upstreamPort = upstream.Port();
    }
    client.SendTo(f.To(), "first");
    UdpConn conn = f.Accept();
    EXPECT_EQ(f.ReceiveText(conn), "first");
    udp::socket s(f.flowLoop.ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    s.connect(udp::endpoint(asio::ip::address_v4::loopback(), upstreamPort));
    relayPort = s.local_endpoint().port();
    RelayDatagrams(TimeoutConn<UdpConn>(std::move(conn), timeout), TimeoutConn<udp::socket>(std::move(s), timeout));
  }
  void SendUp(const std::string& data) const {
    upstream.SendTo(udp::endpoint(asio::ip::address_v4::loopback(), relayPort), data);
  }
  // Waits (bounded) until the listener knows no flow.
  bool Ended(std::chrono::milliseconds within) const {
    const auto deadline = Clock::now() + within;
    while (f.listener->Flows() != 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  UdpFixture f{"127.0.0.1:0", /*oneLoop=*/true};
  UdpClient client;
  UdpClient upstream;
  unsigned short upstreamPort = 0;
  unsigned short relayPort = 0;
};

TEST(RelayDatagrams, KeepsEveryDatagramWholeAndInOrderBothWays) {
  RelayedFlow r(5s);
  // One at a time: a burst of datagrams this large would overflow the test sockets' buffers.
  const size_t sizes[] = {1, 1200, 8192, 8193, 32768, 32769, 50000, 65507, 3};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::string up = Pattern(sizes[i], static_cast<unsigned>(i));
    r.client.SendTo(r.f.To(), up);
    const auto [atUpstream, from] = r.upstream.Recv();
    EXPECT_EQ(atUpstream.size(), sizes[i]);
    EXPECT_TRUE(atUpstream == up) << sizes[i];
    EXPECT_EQ(from.port(), r.relayPort);

    const std::string down = Pattern(sizes[i], static_cast<unsigned>(i + 50));
    r.SendUp(down);
    const auto [atClient, sender] = r.client.Recv();
    EXPECT_EQ(atClient.size(), sizes[i]);
    EXPECT_TRUE(atClient == down) << sizes[i];
    EXPECT_EQ(sender, r.f.To());
  }
  // A burst larger than one batch arrives complete in both directions.
  for (int i = 0; i < 100; ++i) r.client.SendTo(r.f.To(), "c" + std::to_string(i));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r.upstream.Recv().first, "c" + std::to_string(i));
  for (int i = 0; i < 100; ++i) r.SendUp("u" + std::to_string(i));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r.client.Recv().first, "u" + std::to_string(i));
  EXPECT_EQ(r.f.listener->Flows(), 1u);
}

TEST(RelayDatagrams, LivesWhileBothDirectionsAreBusyAndEndsWhenOneIsIdle) {
  RelayedFlow r(400ms);
  // Both directions see a datagram every 100 ms for well over the limit: the relay lives on.
  for (int i = 0; i < 10; ++i) {
    r.client.SendTo(r.f.To(), "ping" + std::to_string(i));
    EXPECT_EQ(r.upstream.Recv().first, "ping" + std::to_string(i));
    r.SendUp("pong" + std::to_string(i));
    EXPECT_EQ(r.client.Recv().first, "pong" + std::to_string(i));
    std::this_thread::sleep_for(100ms);
  }
  // Now only the client goes on: the upstream direction runs into its limit and both end.
  const auto t0 = Clock::now();
  int relayed = 0;
  for (int i = 0; i < 10; ++i) {
    r.client.SendTo(r.f.To(), "late" + std::to_string(i));
    std::this_thread::sleep_for(100ms);
  }
  ::setsockopt(r.upstream.sock.fd, SOL_SOCKET, SO_RCVTIMEO, std::array<timeval, 1>{timeval{0, 200000}}.data(),
               sizeof(timeval));
  while (r.upstream.Recv().first.starts_with("late")) ++relayed;
  EXPECT_GE(relayed, 2);
  EXPECT_LE(relayed, 7);
  EXPECT_LT(Clock::now() - t0, 3s);
  // The client's datagrams after the end started a new flow, which waits to be accepted.
  UdpConn next = r.f.Accept();
  EXPECT_EQ(r.f.ReceiveText(next), "late" + std::to_string(relayed));
}

TEST(RelayDatagrams, AnUpstreamThatRefusesEndsTheRelay) {
  RelayedFlow r(5s, /*refusing=*/true);
  r.client.SendTo(r.f.To(), "anyone there?");
  EXPECT_TRUE(r.Ended(2s));
}

TEST(RelayDatagrams, AQuietFlowEndsAfterItsLimit) {
  RelayedFlow r(300ms);
  const auto t0 = Clock::now();
  EXPECT_TRUE(r.Ended(3s));
  EXPECT_GE(Clock::now() - t0, 250ms);
}

}  // namespace
}  // namespace fg::relay
