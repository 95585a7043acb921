#include "relay/quic_handler.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "../inspect/hello_builder.hpp"
#include "core/shared.hpp"
#include "host/rule.hpp"
#include "inspect/quic_client_hello.hpp"
#include "udp_test_support.hpp"

namespace fg::relay {
namespace {

using namespace testing;
using namespace fg::inspect::testing;
using fg::inspect::kQUICVersion2Draft;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The HTTPS listener's UDP half on loopback: the flow handler behind a listener, one "https" rule
// for example.com whose upstream is a plain UDP socket, and clients whose port the relay can bind
// again when it dials the upstream from the client's address.
struct QuicRelay {
  QuicRelay() {
    listener = f.listener.get();
    asio::co_spawn(f.listenerLoop.ctx, Accept(std::move(f.listener), &HandleRequestHTTPS_UDP), asio::detached);
    httpsHosts().Store("example.com", std::make_shared<Rule>("q1", nullptr,
                                                             RuleConfig{"lan", "https", "example.com",
                                                                        "127.0.0.1:" + std::to_string(upstream.Port())}));
  }
  ~QuicRelay() { httpsHosts().Delete("example.com"); }

  // Nothing arrives at the upstream within `wait`.
  bool UpstreamQuiet(std::chrono::milliseconds wait) const {
    const auto us = std::chrono::microseconds(wait).count();
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(upstream.sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool quiet = upstream.Recv().first.empty();
    SetTimeouts(upstream.sock.fd, 5);
    return quiet;
  }
  bool NoFlowsWithin(std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (listener->Flows() != 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  UdpFixture f{"127.0.0.1:0", /*oneLoop=*/true};
  UdpListener* listener = nullptr;
  UdpClient upstream;
};

// A ClientHello for `name` cut in two, each part in an Initial packet of its own.
std::pair<Bytes, Bytes> SplitHello(std::string_view name) {
  const Bytes hello = ClientHelloFor(name, 1800);
  const auto part = std::span<const uint8_t>(hello);
  InitialOptions second;
  second.packetNumber = 3;
  return {Initial(CryptoFrame(0, part.first(1000))), Initial(CryptoFrame(1000, part.subspan(1000)), second)};
}

TEST(HandleRequestHTTPS_UDP, RoutesByServerNameFromTheClientsOwnAddress) {
  QuicRelay q;
  InitialOptions v2draft;
  v2draft.version = kQUICVersion2Draft;  // its Initial packets have type bits 01
  const Bytes cases[] = {
      Initial(CryptoFrame(0, ClientHelloFor("Mail.Example.COM"))),
      Initial(CryptoFrame(0, ClientHelloFor("example.com")), v2draft),
      Initial(CryptoFrame(0, ClientHelloFor("big.example.com", 3000)), InitialOptions().Size(kMaxDatagram - 28)),
  };
  for (const Bytes& initial : cases) {
    UdpClient client(AF_INET, /*shared=*/true);
    client.SendTo(q.f.To(), Text(initial));
    const auto [first, from] = q.upstream.Recv();
    EXPECT_TRUE(first == Text(initial)) << first.size();
    EXPECT_EQ(from.address().to_string(), "127.0.0.1");
    EXPECT_EQ(from.port(), client.Port());

    // Both directions relay from here on; replies come from the listening address.
    client.SendTo(q.f.To(), "short header");
    EXPECT_EQ(q.upstream.Recv().first, "short header");
    q.upstream.SendTo(from, "answer");
    const auto [answer, sender] = client.Recv();
    EXPECT_EQ(answer, "answer");
    EXPECT_EQ(sender, q.f.To());
  }
}

TEST(HandleRequestHTTPS_UDP, FollowsAClientHelloOverTwoDatagramsAndReplaysBoth) {
  QuicRelay q;
  const auto [first, second] = SplitHello("www.example.com");
  // Neither datagram alone holds the whole ClientHello.
  EXPECT_TRUE(inspect::ReadQUIC_ClientHello(first).error);
  UdpClient client(AF_INET, true);
  client.SendTo(q.f.To(), Text(first));
  EXPECT_TRUE(q.UpstreamQuiet(200ms));
  client.SendTo(q.f.To(), Text(second));
  EXPECT_TRUE(q.upstream.Recv().first == Text(first));
  EXPECT_TRUE(q.upstream.Recv().first == Text(second));
  client.SendTo(q.f.To(), "third");
  EXPECT_EQ(q.upstream.Recv().first, "third");
}

TEST(HandleRequestHTTPS_UDP, ClosesWhatItCannotRoute) {
  QuicRelay q;
  const Bytes cases[] = {
      Bytes(1300, 0x40),                                                   // not QUIC
      Bytes(100, 0xc0),                                                    // too short
      Initial(CryptoFrame(0, ClientHelloFor("example.org"))),              // no rule
      Initial(CryptoFrame(0, ClientHelloFor(""))),                         // no server name
      Initial(CryptoFrame(0, ClientHelloFor("example.com")), InitialOptions().Type(1)),  // not Initial in v1
      SplitHello("www.example.com").first,                                 // the rest never comes
  };
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (const Bytes& d : cases) {
    clients.push_back(std::make_unique<UdpClient>(AF_INET, true));
    clients.back()->SendTo(q.f.To(), Text(d));
  }
  EXPECT_TRUE(q.UpstreamQuiet(1500ms));
  // Every flow was closed, the last one after its bounded wait for the rest of the hello.
  EXPECT_TRUE(q.NoFlowsWithin(1s));

  // A client whose first flow was closed starts afresh with its next datagram.
  clients.back()->SendTo(q.f.To(), Text(Initial(CryptoFrame(0, ClientHelloFor("example.com")))));
  const auto [got, from] = q.upstream.Recv();
  EXPECT_EQ(got.size(), 1200u);
  EXPECT_EQ(from.port(), clients.back()->Port());
}

}  // namespace
}  // namespace fg::relay
